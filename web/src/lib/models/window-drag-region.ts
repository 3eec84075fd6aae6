// The page's title bars act as a desktop title bar: pressing and moving the
// pointer drags the window, a double click zooms it (maximises or restores).
// The drag starts only once the pointer moves, so a double click stays a
// double click; presses on the bar's controls stay theirs.
import { startDragging, toggleMaximize } from '$lib/platform/app-window';

const controls = 'button, a, input, select, textarea, [role="menu"], [role="menuitem"]';
/** Pixels the pointer moves before a press becomes a drag. */
const dragThreshold = 3;

const onControl = (e: MouseEvent) => e.target instanceof Element && e.target.closest(controls) !== null;

export function windowDragRegion(node: HTMLElement) {
  let pressedAt: { x: number; y: number } | undefined;

  const release = () => {
    pressedAt = undefined;
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', release);
  };
  function move(e: MouseEvent) {
    if (!pressedAt) return;
    if ((e.buttons & 1) === 0) return release();
    if (Math.abs(e.screenX - pressedAt.x) + Math.abs(e.screenY - pressedAt.y) < dragThreshold) return;
    release();
    startDragging().catch((err) => console.error(err));
  }
  const press = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || onControl(e)) return;
    pressedAt = { x: e.screenX, y: e.screenY };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', release);
  };
  const zoom = (e: MouseEvent) => {
    if (e.button !== 0 || onControl(e)) return;
    toggleMaximize().catch((err) => console.error(err));
  };

  node.addEventListener('mousedown', press);
  node.addEventListener('dblclick', zoom);
  return {
    destroy() {
      release();
      node.removeEventListener('mousedown', press);
      node.removeEventListener('dblclick', zoom);
    }
  };
}
