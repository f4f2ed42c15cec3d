import { render } from 'preact';
import { desktopBridge, windowLabel } from './bridge';
import { LoadingCard } from './components/LoadingCard';
import { OverlayPill } from './components/OverlayPill';
import { AppStore } from './store';
import './styles.css';

async function start() {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  const label = await windowLabel();
  const overlay = label === 'overlay';
  document.body.dataset.window = overlay ? 'overlay' : 'main';
  const store = new AppStore(desktopBridge);
  const root = document.getElementById('root');
  if (!root) throw new Error('the page has no root element');
  render(
    overlay ? <OverlayPill store={store} bridge={desktopBridge} /> : <LoadingCard store={store} bridge={desktopBridge} />,
    root,
  );
}

void start();
