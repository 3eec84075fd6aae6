// The records of imports: catalogue rows, connector catalogs, stream choices,
// the form's configuration tree and its secret-free and connector forms.

export interface EtlSource {
  id: string;
  name: string;
  dockerRepository: string;
  dockerImageTag: string;
  documentationUrl: string;
  supportLevel?: string;
  releaseStage: string;
  icon: string | null;
  keywords: string[];
  maxSecondsBetweenMessages?: number;
}

export type JsonSchema = Record<string, unknown>;

export interface SourceSpec {
  documentationUrl?: string;
  /** The only member that drives the form. */
  connectionSpecification: JsonSchema;
  // Published with some specifications and kept with a saved sync, not read.
  advanced_auth?: Record<string, unknown>;
  supported_destination_sync_modes?: string[];
  supportsNormalization?: boolean;
  supportsDBT?: boolean;
  supportsIncremental?: boolean;
  changelogUrl?: string;
  [member: string]: unknown;
}

export type FieldPath = string[];

export interface EtlStream {
  name: string;
  json_schema?: JsonSchema;
  supported_sync_modes?: string[];
  source_defined_primary_key?: FieldPath[];
  source_defined_cursor?: boolean;
  default_cursor_field?: FieldPath;
  [member: string]: unknown;
}

export interface EtlCatalog {
  streams: EtlStream[];
}

export type SyncMode = 'incremental' | 'full_refresh';
export type DestinationSyncMode = 'append' | 'overwrite' | 'append_dedup';

export interface StreamSelection {
  syncMode: SyncMode;
  destinationSyncMode: DestinationSyncMode;
  enabled: boolean;
}
export type StreamSelections = Record<string, StreamSelection>;

export interface ConfiguredStream {
  stream: EtlStream;
  sync_mode: SyncMode;
  destination_sync_mode: DestinationSyncMode;
  cursor_field?: FieldPath;
  primary_key?: FieldPath[];
}
export interface EtlConfiguredCatalog {
  streams: ConfiguredStream[];
}

export type PlainValue = string | number | boolean;

export interface ConfigObject {
  type: 'object';
  properties: Record<string, ConfigEntry>;
}
export interface ConfigValue {
  type: 'value';
  value: PlainValue;
  isPassword: boolean;
}
export interface ConfigArray {
  type: 'array';
  items: (ConfigEntry | undefined)[];
}
export type ConfigEntry = ConfigObject | ConfigValue | ConfigArray;
export type SourceConfig = ConfigObject;

export interface SafeObject {
  type: 'object';
  properties: Record<string, SafeEntry>;
}
export type SafeValue = { type: 'value'; value?: PlainValue } | { type: 'value'; password: true };
export interface SafeArray {
  type: 'array';
  items: (SafeEntry | undefined)[];
}
export type SafeEntry = SafeObject | SafeValue | SafeArray;
export type SafeSourceConfig = SafeObject;

export type SecretsEntry = PlainValue | SourceSecrets | (SourceSecrets | PlainValue | SecretsEntry[] | null)[];
export interface SourceSecrets {
  [key: string]: SecretsEntry;
}

export type SyncValue = PlainValue | null | SyncValue[] | { [key: string]: SyncValue };
export type SyncSourceConfig = { [key: string]: SyncValue };
