// What the workspace screen, the editor and the sidebar need of a connection
// object and its entity tree. The connection objects of the connection
// feature satisfy these shapes; keeping them narrow lets the screens be
// tested with small stand-ins.
import type { Readable } from 'svelte/store';
import type { DbConnectDetailsLoad } from '$lib/models/native-types';
import type { QueryDatabase } from '$lib/models/query/query-database';

import type { DbType } from '$lib/models/sql';

export type { DbType };

export interface EntityColumn {
  name: string;
  dataType: string;
  isNullable: boolean;
}
export interface EntityTable {
  name: string;
  type: 'table' | 'view';
  columns: Record<string, EntityColumn>;
}
export interface EntitySchema {
  name: string;
  entities: Record<string, EntityTable>;
}
export interface EntityCatalog {
  name: string;
  schemas: Record<string, EntitySchema>;
}
export type Catalogs = Record<string, EntityCatalog>;

export interface DbKeywordInfo {
  name: string;
  priority: '1' | '2' | '3' | '4' | '5';
}
export interface DbFunctionInfo {
  name: string;
  description?: string | null;
  documentation?: string | null;
}

export interface EntitiesState {
  catalogs: Catalogs;
  hasCatalogs: boolean;
  keywords: DbKeywordInfo[];
  functions: DbFunctionInfo[];
}
export interface AllEntities {
  internal: EntitiesState | undefined;
}

export interface ConnectionStatus {
  defaultClientIsConnected: boolean;
  hasConnectionError: boolean;
}

export interface DbErrorLike {
  code: string;
  message: string;
}

/** The part of a connection object (`Database`) these screens use. */
export interface WorkspaceDb extends Readable<ConnectionStatus>, QueryDatabase {
  readonly defaultSchema?: string;
  readonly info: { details: DbConnectDetailsLoad };
  readonly entitiesStore: Readable<EntitiesState | undefined> & {
    readonly initializationState: 'uninitialized' | 'done';
    readonly value: EntitiesState | undefined;
  };
  onRefresh(handler: () => void): () => void;
  triggerRefresh(): void;
  setConnectionError(value: boolean): void;
}

/** A connection of a workspace with its entity view (`ConnectionData`). */
export interface ConnectionData {
  db: WorkspaceDb;
  allEntitiesStore: Readable<AllEntities> & { readonly value: AllEntities };
}
