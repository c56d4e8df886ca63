// The floor the desktop client's memory is measured against: the page's component runtime and
// its own style sheet drawing its login screen, and nothing else of the page (no store, no host,
// no bridge: the screen is never submitted here). The start-up benchmark loads it in a bare web view.
import { createRoot } from 'react-dom/client';
import { Login } from '../src/components/screens';
import type { PageStore } from '../src/store';
import type { AppView } from '../src/types';
import '../src/styles.css';

const view = { brand: 'Kestrove Network', demo: false, links: { website: true, renew: true, help: true } };

createRoot(document.getElementById('root')!).render(
  <Login view={view as AppView} busy={null} store={{} as PageStore} />,
);
