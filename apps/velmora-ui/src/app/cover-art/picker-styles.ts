/** The look the file pickers share: tabs, drop zone, rows. */
export const PICKER_STYLES = `
  h2 { margin: 0 0 4px; font-size: 17px; display: flex; gap: 8px; align-items: center; }
  .lead { margin: 0 0 12px; color: var(--text-muted); }
  .tabs { display: flex; gap: 4px; margin-bottom: 12px; border-bottom: 1px solid rgba(255, 255, 255, 0.1); }
  .tabs button { font: inherit; color: inherit; background: none; border: none; padding: 6px 12px; cursor: pointer; }
  .tabs button.active { border-bottom: 2px solid var(--color-primary-500, #7c5cff); }
  .rows { list-style: none; margin: 0; padding: 0; max-height: 320px; overflow: auto; }
  .rows button { width: 100%; display: flex; gap: 10px; align-items: center; font: inherit; color: inherit;
    background: none; border: none; padding: 6px 8px; cursor: pointer; text-align: left; border-radius: 6px; }
  .rows button:hover { background: rgba(255, 255, 255, 0.06); }
  .muted { color: var(--text-muted); }
  .drop { display: flex; flex-direction: column; align-items: center; gap: 4px; padding: 28px; cursor: pointer;
    border: 1px dashed rgba(255, 255, 255, 0.2); border-radius: 8px; }
  .search { display: flex; gap: 6px; margin-bottom: 8px; }
  .search input { flex: 1; }
  progress { width: 100%; }
`;
