// The codes a connect is refused with when saved secrets are missing, each
// with the secrets the user is then asked for, in the order of `missingFlags`.
import type { MissingSecrets } from '$lib/models/db/password-prompt';

type Flags = [boolean, boolean, boolean, boolean];

export const missingSecretCodes: [string, Flags][] = [
  ['password_has_to_be_entered', [true, false, false, false]],
  ['sslpassword_has_to_be_entered', [false, true, false, false]],
  ['password_and_sslpassword_has_to_be_entered', [true, true, false, false]],
  ['ssh_password_has_to_be_entered', [false, false, true, false]],
  ['ssh_private_key_passphrase_has_to_be_entered', [false, false, false, true]],
  ['ssh_credentials_have_to_be_entered', [false, false, true, true]]
];

/** Password, SSL key password, SSH password, SSH key passphrase. */
export function missingFlags(m: MissingSecrets): Flags {
  return [m.missingDbPassword, m.missingSslPassword, m.missingSshPassword, m.missingSshPrivateKeyPassphrase];
}
