// The document-level listener of the workspace buttons. A press outside a
// workspace's rename field takes the focus from it, which ends the rename;
// the click that press makes must not also open a workspace, whichever
// button it lands on. A press comes well before its click, so only a
// listener that sees both can tell the two apart. A workspace button's
// open action carries the attribute data-workspace-open.

let renameField: HTMLElement | undefined;
let pressEndedRename = false;

/** A workspace button shows its rename field (or none, `undefined`). */
export function setWorkspaceRenameField(field: HTMLElement | undefined) {
  renameField = field;
}

function onPress(e: Event) {
  pressEndedRename = renameField !== undefined && !(e.target instanceof Node && renameField.contains(e.target));
}

function onClick(e: Event) {
  const ended = pressEndedRename;
  pressEndedRename = false;
  if (ended && e.target instanceof Element && e.target.closest('[data-workspace-open]')) {
    e.preventDefault();
    e.stopPropagation();
  }
}

/** Installs the listener on the document; the result removes it. */
export function installWorkspaceButtonHandler(doc: Document = document): () => void {
  doc.addEventListener('pointerdown', onPress, true);
  doc.addEventListener('click', onClick, true);
  return () => {
    doc.removeEventListener('pointerdown', onPress, true);
    doc.removeEventListener('click', onClick, true);
    renameField = undefined;
    pressEndedRename = false;
  };
}
