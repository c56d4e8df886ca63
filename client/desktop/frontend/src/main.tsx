import { createRoot } from 'react-dom/client';
import { App } from './components/App';
import { selectHost } from './host';
import { PageStore } from './store';
import './styles.css';

const store = new PageStore(selectHost(window as unknown as Parameters<typeof selectHost>[0]));
const root = createRoot(document.getElementById('root')!);
root.render(<App store={store} />);
void store.start();
window.addEventListener('pagehide', () => {
  store.stop();
  root.unmount();
});
