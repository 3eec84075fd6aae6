// The keyring commands over an in-memory map, for unit tests of what the page
// keeps in secure storage. A missing entry fails with the native side's text.
import type { FakeHandler } from '../fake_bridge';

export function fakeKeyringHandlers(keyring: Map<string, string>): Record<string, FakeHandler> {
  return {
    load_keyring_password: (a) => {
      const v = keyring.get(a.id as string);
      if (v === undefined) throw 'No matching entry found in secure storage';
      return v;
    },
    set_keyring_password: (a) => (keyring.set(a.id as string, a.password as string), null),
    delete_keyring_password: (a) => (keyring.delete(a.id as string), null)
  };
}
