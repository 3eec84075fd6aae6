// The Airbyte typing of a JSON Schema node, simplified: objects and arrays
// stay JSON text, unions and alternatives are not resolved.
import type { JsonSchema } from './types';

/** The protocol types. */
export const AirbyteProtocolTypes = [
  'STRING',
  'DATE',
  'TIME_WITHOUT_TIMEZONE',
  'TIME_WITH_TIMEZONE',
  'TIMESTAMP_WITHOUT_TIMEZONE',
  'TIMESTAMP_WITH_TIMEZONE',
  'NUMBER',
  'INTEGER',
  'BOOLEAN',
  'UNKNOWN'
] as const;
export type AirbyteProtocolType = (typeof AirbyteProtocolTypes)[number];
/** The type classes: the protocol types and the complex classes. */
export type AirbyteTypes = AirbyteProtocolType | 'STRUCT' | 'ARRAY' | 'UNION' | 'UNSUPPORTED_ONE_OF';

function protocolType(node: unknown): AirbyteProtocolType {
  if (typeof node === 'string') {
    const upper = node.toUpperCase();
    if ((AirbyteProtocolTypes as readonly string[]).includes(upper)) return upper as AirbyteProtocolType;
    console.error('Could not find matching AirbyteProtocolType for', node);
    return 'UNKNOWN';
  }
  const n = node as JsonSchema;
  const at = n.airbyte_type;
  switch (n.type) {
    case 'boolean':
      return 'BOOLEAN';
    case 'integer':
      return 'INTEGER';
    case 'number':
      return at === 'integer' ? 'INTEGER' : 'NUMBER';
    case 'string':
      if (n.format === 'date') return 'DATE';
      if (n.format === 'time') {
        if (at === 'time_without_timezone') return 'TIME_WITHOUT_TIMEZONE';
        if (at === 'time_with_timezone') return 'TIME_WITH_TIMEZONE';
        return 'UNKNOWN';
      }
      if (n.format === 'date-time') {
        if (at === 'timestamp_without_timezone') return 'TIMESTAMP_WITHOUT_TIMEZONE';
        if (at === undefined || at === 'timestamp_with_timezone') return 'TIMESTAMP_WITH_TIMEZONE';
        return 'UNKNOWN';
      }
      return 'STRING';
    default:
      return 'UNKNOWN';
  }
}

function classify(node: unknown): AirbyteTypes {
  if (typeof node === 'string') return protocolType(node);
  const n = node as JsonSchema;
  const type = n.type;
  if (typeof type === 'string') {
    if (type === 'object') return 'STRUCT';
    if (type === 'array') return 'ARRAY';
    return protocolType(n);
  }
  if (Array.isArray(type)) {
    const members = [...new Set(type.filter((t) => t !== 'null').map((t) => (typeof t === 'string' ? t : '')))];
    if (members.length !== 1) return 'UNION';
    return classify({ ...n, type: members[0] });
  }
  if (Array.isArray(n.oneOf)) return 'UNSUPPORTED_ONE_OF';
  if ('properties' in n) return 'STRUCT';
  return protocolType(n);
}

export function airbyteType(node: unknown): AirbyteTypes {
  try {
    return classify(node);
  } catch (e) {
    console.error('Could not map the JSON schema node to a type', node, e);
    return 'UNKNOWN';
  }
}
