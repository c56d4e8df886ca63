// The root: loading until the first view arrives, then login or home, the open sheet and the
// message bar.

import { Component, useEffect, useSyncExternalStore, type ReactNode } from 'react';
import type { PageStore } from '../store';
import type { AppView } from '../types';
import { Home, Loading, Login, Toast, TopBar } from './screens';
import { NodeSheet, SettingsSheet } from './sheets';

// A view that fails while it is drawn must not leave the page blank for good: the loading screen
// stands in for it, and the next view that arrives is drawn again.
class DrawGuard extends Component<
  { view: AppView; toast: string | null; children: ReactNode },
  { drawn: AppView; failed: boolean }
> {
  state = { drawn: this.props.view, failed: false };

  static getDerivedStateFromProps(props: { view: AppView }, state: { drawn: AppView }) {
    return props.view === state.drawn ? null : { drawn: props.view, failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render(): ReactNode {
    return this.state.failed ? <Loading toast={this.props.toast} /> : this.props.children;
  }
}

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
      <DrawGuard view={view} toast={root.toast}>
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
      </DrawGuard>
    </div>
  );
}
