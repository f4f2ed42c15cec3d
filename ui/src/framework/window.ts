// The window this page runs in.

export function currentWindowLabel(): string {
  const label = window.__MORVANE_INTERNALS__?.metadata?.currentWindow?.label;
  if (typeof label !== 'string') throw new Error('the current window has no label');
  return label;
}
