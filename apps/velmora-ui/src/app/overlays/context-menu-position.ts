export const MENU_WIDTH = 200;
export const MENU_HEIGHT_WITH_INSPECT = 130;
export const MENU_HEIGHT = 90;

/** Where the menu opens so that it stays inside the window. */
export function contextMenuPosition(
  pointer: { x: number; y: number },
  windowSize: { width: number; height: number },
  withInspect: boolean,
): { x: number; y: number } {
  const height = withInspect ? MENU_HEIGHT_WITH_INSPECT : MENU_HEIGHT;
  return {
    x: Math.min(pointer.x, windowSize.width - MENU_WIDTH),
    y: Math.min(pointer.y, windowSize.height - height),
  };
}
