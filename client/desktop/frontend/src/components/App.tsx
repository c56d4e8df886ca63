// The root: loading until the first view arrives, then login or home, the open sheet and the
// message bar.

import { useEffect, useSyncExternalStore } from 'react';
import type { PageStore } from '../store';
import { Home, Loading, Login, Toast, TopBar } from './screens';
import { NodeSheet, SettingsSheet } from './sheets';

export function App({ store }: { store: PageStore }) {
  const root = useSyncExternalStore(store.listen, store.getSnapshot);
  const view = root.state;
  const theme = view?.preferences.theme;

  useEffect(() => {
    if (theme !== undefined) document.documentElement.setAttribute('data-theme', theme);
  }, [theme]);

  if (view === null) {
    return (
      <div className="app">
        <Loading toast={root.toast} />
      </div>
    );
  }
  const toast = root.toast !== null ? <Toast text={root.toast} onClose={store.clearToast} /> : null;
  return (
    <div className="app">
      {view.loggedIn ? (
        <>
          <TopBar view={view} store={store} />
          <Home view={view} busy={root.busy} store={store} />
        </>
      ) : (
        <Login view={view} busy={root.busy} store={store} />
      )}
      {root.sheet === 'nodes' && <NodeSheet view={view} store={store} overlay={toast} />}
      {root.sheet === 'settings' && (
        <SettingsSheet view={view} busy={root.busy} store={store} reportOpen={root.reportOpen} overlay={toast} />
      )}
      {root.sheet === null && toast}
    </div>
  );
}
