// MySQL literals for the front end: the text escape is done by the native MySQL
// client library of the connection's live client (command mysql_escape_string),
// the quoting rules around it by the client table's MySQL escaper. How a text
// is escaped depends on the session's sql_mode (NO_BACKSLASH_ESCAPES), so it
// is escaped on the client that runs the statement.
import type { TypeInfo } from '@veltrane/shared';
import type { LiteralInput } from '$lib/models/pg-format';
import { mysqlLiteral, type MysqlEscapeText } from '$lib/models/db/clients/escapers';
import type { Commands } from '../commands';

type EscapeCommands = Pick<Commands, 'mysqlRealEscapeString'>;

/** The text escaper a MySQL connection's SQL builder is made with. */
export function mysqlEscapeTextFor(commands: EscapeCommands, connId: string): MysqlEscapeText {
  return (rawString, clientId) => commands.mysqlRealEscapeString({ rawString, connId, clientId });
}

export function mysqlEscapeString(commands: EscapeCommands, value: LiteralInput, connId: string, castTo?: TypeInfo, clientId?: string) {
  return mysqlLiteral(value, castTo, mysqlEscapeTextFor(commands, connId), clientId);
}
