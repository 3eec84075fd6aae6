// Records the native commands take and give (connection details, query
// results, completion information). Kept structural: the native side owns
// their exact members.

export type ConnectionType = 'postgresql' | 'mysql' | 'duckdb' | 'sqlite' | 'chdb';

/** Saved connection details without secrets, tagged by `type`. */
export interface DbConnectDetailsLoad {
  type: ConnectionType;
  name: string;
  [member: string]: unknown;
}

/** Connection details as entered, with secrets. */
export interface DbConnectDetailsCreate {
  type: ConnectionType;
  name: string;
  [member: string]: unknown;
}

export interface DbConnectDetailsWithId {
  connId: string;
  details: DbConnectDetailsLoad;
}

export interface SavedConnection extends DbConnectDetailsWithId {
  workspaceId: string | null;
}

export interface ConnectionPasswords {
  password?: string;
  sslpassword?: string;
  ssh_password?: string;
  ssh_private_key_passphrase?: string;
}

export interface ColumnInfo {
  name: string;
  type: string | null;
  oid: number | null;
  is_binary: boolean;
}

export interface QueryResult {
  operation_id: string;
  total_rows: number;
  rows_from: number;
  rows_to: number;
  columns: ColumnInfo[];
  rows: (string | null)[][];
}

export interface QueryResultInternal {
  columns: ColumnInfo[];
  rows: Record<string, string | null>[];
}

export type QueryResultDir = 'Cache' | 'Persistent';

export type PreferredSuggestion =
  | 'TablesAndViews'
  | 'Tables'
  | 'Views'
  | 'Columns'
  | 'ColumnsForSelect'
  | 'None'
  | 'Unknown';

export interface CompletionInfo {
  identifiers: { identifier: string[]; alias: string | null }[];
  suggest_entities_for_identifier: string[] | null;
  preferred_suggestion: PreferredSuggestion;
}

export interface QueryHistoryEntry {
  id: string;
  connId: string;
  query: string;
  finishedAt: number;
  successful: boolean;
}

export interface WorkspaceRow {
  id: string;
  name: string;
}

/** A kernel shell message as the native side forwards it. */
export interface ShellMessage {
  Shell: { type: string; header?: unknown; parent_header?: unknown; metadata?: unknown; content?: unknown };
}
