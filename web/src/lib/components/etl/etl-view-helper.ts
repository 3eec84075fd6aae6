// What the connector form reads of a JSON Schema node: which renderer it
// takes, how a group orders its fields, what a plain field shows and emits,
// and the sanitised HTML of descriptions.
import DOMPurify from 'dompurify';
import { crashReporter } from '$lib/models/crash-reporting';
import { openExternal } from '$lib/platform/app-info';
import type { ConfigEntry, PlainValue } from '$lib/models/etl/types';

type PrimitiveType = 'string' | 'number' | 'integer' | 'boolean' | 'null';

// The schema shapes the form understands. A connector's configuration schema is
// outside input: every member may be missing or of another type, so the
// shapes say what is read and the readers check what they use.
export interface PrimitiveField {
  type: PrimitiveType | PrimitiveType[];
  title?: string;
  const?: unknown;
  description?: string;
  order?: number;
  pattern?: string;
  pattern_descriptor?: string;
  airbyte_type?: string;
  airbyte_secret?: boolean;
  format?: string;
  examples?: unknown[];
  default?: unknown;
  enum?: unknown[];
  minimum?: number;
  maximum?: number;
  // Present in the specifications, not read: a field marked `airbyte_hidden`
  // is shown like any other, and the others do not change what the form shows.
  airbyte_hidden?: boolean;
  always_show?: boolean;
  multiline?: boolean;
  group?: string;
  minLength?: number;
  [member: string]: unknown;
}

export interface FieldGroupDirectProps {
  type?: 'object';
  title?: string;
  required?: string[];
  properties: Record<string, FieldSchema>;
  /** Not read: a group takes the fields it lists. */
  additionalProperties?: boolean | FieldSchema;
  [member: string]: unknown;
}

export interface FieldGroupWithOneOf {
  type?: 'object';
  title?: string;
  description?: string;
  oneOf: (FieldGroupDirectProps & { title: string })[];
  [member: string]: unknown;
}

export interface ArraySchema {
  type: 'array' | ['array', 'null'] | ['null', 'array'];
  title?: string;
  description?: string;
  uniqueItems?: boolean;
  default?: unknown;
  examples?: unknown[];
  items?: FieldSchema;
  /** The element schema, or a bare type name. */
  item?: FieldSchema | string;
  /** Not read: a list may be left empty. */
  minItems?: number;
  [member: string]: unknown;
}

export type FieldSchema = PrimitiveField | FieldGroupDirectProps | FieldGroupWithOneOf | ArraySchema;
export type Renderer = 'oneOf' | 'group' | 'groupList' | 'valueList' | 'field';

const isObjectLike = (s: unknown): boolean =>
  s !== null && typeof s === 'object' && ('properties' in s || (s as FieldSchema).type === 'object');
const isList = (s: FieldSchema) => s.type === 'array' || (Array.isArray(s.type) && (s.type as string[]).includes('array'));

export function rendererFor(schema: FieldSchema): Renderer {
  if (isObjectLike(schema) && Array.isArray(schema.oneOf)) return 'oneOf';
  if (isObjectLike(schema)) return 'group';
  if (isList(schema) && (isObjectLike(schema.items) || (typeof schema.item !== 'string' && isObjectLike(schema.item)))) {
    return 'groupList';
  }
  if (isList(schema)) return 'valueList';
  return 'field';
}

export const elementSchema = (schema: FieldSchema): FieldSchema => (schema.items ?? schema.item) as FieldSchema;

const properties = (schema: FieldSchema) => (schema.properties ?? {}) as Record<string, FieldSchema>;

/** Required keys first, then the rest; by `order` when every field has one, else by lower-cased key. */
export function orderedKeys(schema: FieldSchema): string[] {
  const props = properties(schema);
  const keys = Object.keys(props);
  const required = new Set(Array.isArray(schema.required) ? (schema.required as string[]) : []);
  const byOrder = keys.every((k) => typeof props[k]?.order === 'number');
  const sorted = [...keys].sort((a, b) => {
    if (byOrder) return (props[a].order as number) - (props[b].order as number);
    const x = a.toLowerCase();
    const y = b.toLowerCase();
    return x < y ? -1 : x > y ? 1 : 0;
  });
  return [...sorted.filter((k) => required.has(k)), ...sorted.filter((k) => !required.has(k))];
}

/** A group whose fields are all constants (or that has none) shows nothing. */
export function isInvisibleGroup(schema: FieldSchema): boolean {
  return Object.values(properties(schema)).every((p) => p !== null && typeof p === 'object' && 'const' in p);
}

export type InputKind = 'text' | 'date' | 'date-time' | 'password' | 'number';

export function inputKind(schema: FieldSchema): InputKind {
  if ('const' in schema) return 'text';
  if (schema.format === 'date-time') return 'date-time';
  if (schema.format === 'date') return 'date';
  if (schema.format !== undefined) return 'text';
  if (schema.airbyte_secret === true) return 'password';
  if (schema.type === 'integer' || schema.type === 'number') return 'number';
  return 'text';
}

/** The text format of a date or date-time field. */
export function dateFormatOf(schema: FieldSchema): string {
  if (schema.format === 'date') return 'YYYY-MM-DD';
  let f = 'YYYY-MM-DDTHH:mm:ss';
  const pattern = typeof schema.pattern === 'string' ? schema.pattern : '';
  if (pattern.endsWith('.[0-9]{3}Z$')) f += '.SSS';
  else if (pattern.endsWith('.[0-9]{6}Z$')) f += '.SSSSSS';
  const at = typeof schema.airbyte_type === 'string' ? schema.airbyte_type : '';
  return at.endsWith('without_timezone') ? f : f + 'Z';
}

/** The typed text as the field's type takes it. */
export function convertFieldText(text: string, schema: FieldSchema, sourceId: string): PlainValue {
  if (Array.isArray(schema.type)) {
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('data', { sourceId, schema });
      reporter.captureMessage("Warning: Got source spec where 'type' is an array.");
    });
    return text;
  }
  if (schema.type === 'integer') {
    const m = /^\s*[+-]?\d+/.exec(text);
    return m ? parseInt(m[0], 10) : Number.NaN;
  }
  if (schema.type === 'number') return text.trim() === '' ? Number.NaN : Number(text);
  return text;
}

const plain = (value: PlainValue, isPassword = false): ConfigEntry => ({ type: 'value', value, isPassword });

/** What a field emits when it first shows, or nothing. */
export function initialFieldValue(schema: FieldSchema, asList: boolean): ConfigEntry | undefined {
  if ('const' in schema) return plain(schema.const as PlainValue);
  if (schema.default !== undefined) {
    if (asList) {
      const items = Array.isArray(schema.default) ? (schema.default as PlainValue[]) : [];
      return { type: 'array', items: items.map((v) => plain(v)) };
    }
    return plain(schema.default as PlainValue, inputKind(schema) === 'password');
  }
  if (Array.isArray(schema.enum) && schema.enum.length > 0) return plain(schema.enum[0] as PlainValue);
  return undefined;
}

export const fieldLabel = (key: string, schema: FieldSchema) => (typeof schema.title === 'string' ? schema.title : key);
export const firstExample = (schema: FieldSchema): string | undefined =>
  Array.isArray(schema.examples) && schema.examples.length > 0 ? String(schema.examples[0]) : undefined;

let hooked = false;
export function sanitizeAirbyteDescription(description: unknown): string | undefined {
  if (typeof description !== 'string') return undefined;
  if (!hooked) {
    // Links open outside the window, and only web addresses.
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        const href = node.getAttribute('href') ?? '';
        if (!/^https?:\/\//i.test(href)) node.removeAttribute('href');
      }
    });
    hooked = true;
  }
  return DOMPurify.sanitize(description, { ADD_ATTR: ['rel'] });
}

/** Click handler of a description: links go to the system's browser, never the window. */
export function openDescriptionLink(e: MouseEvent) {
  const a = (e.target as Element | null)?.closest?.('a');
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute('href') ?? '';
  if (/^https?:\/\//i.test(href)) void openExternal(href);
}
