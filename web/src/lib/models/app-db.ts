// What the command client needs of the internal database "app_db": writes as
// one transaction batch and reads as row objects. The connection object of
// the app database implements this; `createAppDb` is the plain form over the
// native batch and select commands.
import { uuidv4 } from './helpers';
import type { DbResult } from './result';
import type { QueryResultInternal } from './native-types';

export const appDbConnId = 'app_db';

export interface AppDb {
  /** Runs a script outside any transaction of its own. */
  executeBatch(query: string): Promise<DbResult<null>>;
  executeInTransaction(statements: string[]): Promise<DbResult<null>>;
  selectAsObjects(query: string, bindValues?: (string | null)[]): Promise<DbResult<QueryResultInternal>>;
}

interface AppDbCommands {
  executeBatch(args: { query: string; connId: string; dbType?: string; clientId?: string }): Promise<DbResult<null>>;
  selectAsObjects(args: {
    connId: string;
    query: string;
    bindValues: (string | null)[];
    dbType?: string;
    operationId: string;
    clientId?: string;
  }): Promise<DbResult<QueryResultInternal>>;
}

export function createAppDb(commands: AppDbCommands): AppDb {
  return {
    executeBatch(query) {
      return commands.executeBatch({ connId: appDbConnId, dbType: 'sqlite', query });
    },
    async executeInTransaction(statements) {
      const result = await commands.executeBatch({
        connId: appDbConnId,
        dbType: 'sqlite',
        query: `BEGIN; ${statements.join('; ')}; COMMIT;`
      });
      if (!result.ok) await commands.executeBatch({ connId: appDbConnId, dbType: 'sqlite', query: 'ROLLBACK;' });
      return result;
    },
    selectAsObjects(query, bindValues = []) {
      return commands.selectAsObjects({
        connId: appDbConnId,
        dbType: 'sqlite',
        query,
        bindValues,
        operationId: uuidv4()
      });
    }
  };
}
