// How native rejections become the front end's error records. Native errors
// arrive as their display text and are compared literally.
import { PasswordRequiredError, type DbError } from './result';
import { crashReporter } from './crash-reporting';

export const genericErrorText = 'An error occurred.';

/** What a cancelled operation fails with. */
export const cancelledText = 'operation_cancelled_by_user';

/** The rejection text, or the generic text for a non-text rejection. */
export function handleNativeCommandError(e: unknown, fallback = genericErrorText): string {
  return typeof e === 'string' ? e : fallback;
}

const lostConnectionTexts = new Set([
  'connection lost',
  // chDB's worker ended while the request waited for its reply.
  'did not receive response from chdb',
  'no connection to the server',
  'lost connection to mysql server during query',
  'connection error: connection already closed!'
]);

// Phrase the columnar library ends its "not implemented" errors with.
const unsupportedFeaturePhrase = 'is not supported';

export function isConnectionLostMessage(message: string): boolean {
  const lower = message.toLowerCase();
  return lostConnectionTexts.has(lower) || lower.startsWith('server closed the connection unexpectedly');
}

export function handleDbError(e: unknown): DbError {
  const message = typeof e === 'string' ? e.trim() : genericErrorText;
  if (message.endsWith(unsupportedFeaturePhrase)) crashReporter.captureMessage(message);
  return { code: isConnectionLostMessage(message) ? 'connection_lost' : 'other', message };
}

const passwordCodes: Record<string, [boolean, boolean, boolean, boolean]> = {
  password_has_to_be_entered: [true, false, false, false],
  sslpassword_has_to_be_entered: [false, true, false, false],
  password_and_sslpassword_has_to_be_entered: [true, true, false, false],
  ssh_password_has_to_be_entered: [false, false, true, false],
  ssh_private_key_passphrase_has_to_be_entered: [false, false, false, true],
  ssh_credentials_have_to_be_entered: [false, false, true, true]
};

/** A connect rejection: a password prompt for the secret codes, else the text. */
export function handleConnectError(e: unknown): PasswordRequiredError | string {
  if (typeof e !== 'string') return genericErrorText;
  const flags = Object.prototype.hasOwnProperty.call(passwordCodes, e) ? passwordCodes[e] : undefined;
  if (!flags) return e;
  const [missingDbPassword, missingSslPassword, missingSshPassword, missingSshPrivateKeyPassphrase] = flags;
  return new PasswordRequiredError({
    missingDbPassword,
    missingSslPassword,
    missingSshPassword,
    missingSshPrivateKeyPassphrase
  });
}
