/**
 * The visible text of an element, one entry per text node, trimmed and with
 * inner runs of white space made single; empty nodes are left out.
 */
export function textParts(element: Element): string[] {
  const walker = element.ownerDocument.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const parts: string[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent!.replace(/\s+/g, ' ').trim();
    if (text) parts.push(text);
  }
  return parts;
}

/** The text nodes of an element joined with single blanks. */
export function visibleText(element: Element): string {
  return textParts(element).join(' ');
}
