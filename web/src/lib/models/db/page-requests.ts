// Which page read of a view is the newest: starting a read makes every
// earlier read of that view stale, so only the newest answer is applied.
export class PageRequests<View extends object> {
  private readonly latest = new WeakMap<View, number>();

  /** Starts a read of the view; the answer tells whether it is still the newest. */
  start(view: View): () => boolean {
    const n = (this.latest.get(view) ?? 0) + 1;
    this.latest.set(view, n);
    return () => this.latest.get(view) === n;
  }
}
