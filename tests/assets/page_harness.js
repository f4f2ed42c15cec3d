// Stands in for the desktop in a page loaded from the embedded assets: defines the page-side
// interface the framework's initialisation script defines, answers the page's commands, then
// plays the scenario in window.__scenario (emits, waits, clicks) and records what the page shows
// into a JSON script element that the test reads from the dumped document.
(() => {
  const scenario = window.__scenario;
  const handlers = new Map();
  const invoked = [];
  const listened = [];
  const answers = {
    get_settings: scenario.settings,
    get_auth_status: { loggedIn: false },
    list_microphones: [],
  };
  const label = scenario.label;
  window.__MORVANE_INTERNALS__ = {
    invoke(cmd) {
      invoked.push(cmd);
      if (cmd in answers && answers[cmd] !== null) return Promise.resolve(answers[cmd]);
      return Promise.reject('command ' + cmd + ' failed');
    },
    listen(event, handler) {
      listened.push(event);
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => {
        handlers.get(event).delete(handler);
        return Promise.resolve();
      });
    },
    metadata: label === null ? {} : { currentWindow: { label }, currentWebview: { label, windowLabel: label } },
  };

  // A dumped document is laid out without a viewport; the window's width is given to the root
  // element instead, so that widths and cut-offs are those of the window.
  if (scenario.width) document.documentElement.style.width = scenario.width + 'px';

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const text = (selector) => document.querySelector(selector)?.textContent ?? null;
  const snapshot = (name) => {
    const pill = document.querySelector('.pill');
    return {
      name,
      window: document.body.dataset.window ?? null,
      pill: pill ? pill.className : null,
      background: getComputedStyle(document.body).backgroundColor,
      label: text('.pill-label'),
      labelCut: (() => {
        const l = document.querySelector('.pill-label');
        return l ? l.scrollWidth > l.clientWidth && getComputedStyle(l).textOverflow === 'ellipsis' : null;
      })(),
      pillInside: pill
        ? pill.getBoundingClientRect().left >= 0 &&
          pill.getBoundingClientRect().right <= document.documentElement.getBoundingClientRect().width
        : null,
      chip: text('.pill-chip'),
      retry: text('.pill-retry'),
      count: text('.pill-count'),
      bars: [...document.querySelectorAll('.levelmeter-bar')].map((b) => b.style.transform),
      hint: text('.hint'),
      button: text('button'),
      logoAlt: document.querySelector('img')?.getAttribute('alt') ?? null,
      elements: [...document.getElementById('root').querySelectorAll('*')].map((e) => e.tagName.toLowerCase()),
      listened: [...listened],
      invoked: [...invoked],
    };
  };

  addEventListener('load', async () => {
    const results = { snapshots: [], errors: [] };
    addEventListener('error', (e) => results.errors.push(String(e.message)));
    try {
      // The page is ready once it has rendered, made its start-up calls and subscribed to every
      // event the scenario sends.
      const events = new Set(scenario.steps.filter((s) => s.emit).map((s) => s.emit[0]));
      const startup = scenario.settings === null ? 2 : 3;
      const ready = () =>
        document.getElementById('root').firstChild &&
        invoked.length >= startup &&
        [...events].every((e) => handlers.get(e)?.size);
      for (let i = 0; i < 2000 && !ready(); i++) await sleep(10);
      if (!ready()) results.errors.push('the page did not get ready');
      await sleep(50);
      for (const step of scenario.steps) {
        if (step.emit) {
          for (const h of handlers.get(step.emit[0]) ?? []) h({ event: step.emit[0], payload: step.emit[1] });
        } else if (step.wait) {
          await sleep(step.wait);
        } else if (step.click) {
          document.querySelector(step.click).click();
        } else if (step.contextmenu) {
          const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
          document.getElementById('root').dispatchEvent(ev);
          results.contextMenuPrevented = ev.defaultPrevented;
        }
        // Animation frames do not run in every headless mode; renders follow a timer as well.
        await sleep(50);
        if (step.snapshot) results.snapshots.push(snapshot(step.snapshot));
      }
    } catch (e) {
      results.errors.push(String(e));
    }
    const out = document.createElement('script');
    out.type = 'application/json';
    out.id = 'harness-result';
    out.textContent = JSON.stringify(results).replace(/</g, '\\u003c');
    document.body.appendChild(out);
  });
})();
