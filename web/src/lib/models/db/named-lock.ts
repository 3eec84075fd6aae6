// Asynchronous locks by name: work under one name runs one at a time, in the
// order it asked, whatever else runs in between.
const tails = new Map<string, Promise<unknown>>();

export async function withNamedLock<T>(name: string, work: () => Promise<T>): Promise<T> {
  const before = tails.get(name) ?? Promise.resolve();
  let release!: () => void;
  const mine = new Promise<void>((r) => (release = r));
  const tail = before.then(() => mine);
  tails.set(name, tail);
  await before;
  try {
    return await work();
  } finally {
    release();
    if (tails.get(name) === tail) tails.delete(name);
  }
}
