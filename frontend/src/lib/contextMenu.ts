/**
 * The browser's context menu is kept only for text fields: inputs, textareas and
 * elements whose contenteditable attribute is "true" (and anything inside them).
 */
export function keepsContextMenu(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, [contenteditable="true"]') !== null;
}

export function installContextMenuRule(doc: Document = document): () => void {
  const onContextMenu = (event: MouseEvent) => {
    if (!keepsContextMenu(event.target)) event.preventDefault();
  };
  doc.addEventListener("contextmenu", onContextMenu);
  return () => doc.removeEventListener("contextmenu", onContextMenu);
}
