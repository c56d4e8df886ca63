// The node and settings sheets: modal dialogs over the whole window.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { displayName, latencyClass, latencyText } from '../messages';
import { groupNodes, layout, rowHeight, visible } from '../node_list';
import type { NodeView } from '../types';
import { probeIds, updateRow, versionLine } from '../view_model';
import { Icon } from './icons';
import { ReportPanel } from './report';
import type { ScreenProps } from './screens';

function Sheet({
  title,
  onClose,
  children,
  overlay,
  bodyRef,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  // Shown above the sheet: a modal dialog covers everything outside it.
  overlay: ReactNode;
  bodyRef?: React.Ref<HTMLDialogElement>;
}) {
  const dialog = useRef<HTMLDialogElement | null>(null);
  useLayoutEffect(() => {
    const d = dialog.current;
    if (d && !d.open) d.showModal();
    return () => {
      if (d?.open) d.close();
    };
  }, []);
  const setRef = (el: HTMLDialogElement | null) => {
    dialog.current = el;
    if (typeof bodyRef === 'function') bodyRef(el);
    else if (bodyRef) (bodyRef as React.MutableRefObject<HTMLDialogElement | null>).current = el;
  };
  return (
    <dialog
      ref={setRef}
      className="sheet"
      aria-label={title}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <header>
        <button type="button" className="icon-button" aria-label="返回" title="返回" onClick={onClose}>
          <Icon name="back" />
        </button>
        <h2>{title}</h2>
        <span />
      </header>
      <div className="sheet-body">{children}</div>
      {overlay}
    </dialog>
  );
}

// How far beyond the visible part of the sheet rows are kept rendered.
const OVERSCAN = 400;

function NodeRow({
  node,
  selected,
  first,
  top,
  onChoose,
}: {
  node: NodeView;
  selected: boolean;
  first: boolean;
  top: number;
  onChoose: (id: string) => void;
}) {
  let latency = '';
  if (node.probe === 'testing') latency = '测速中';
  else if (node.latency !== null) latency = latencyText(node.latency);
  else if (node.probe === 'timeout') latency = '超时';
  const latencyClassName = node.latency !== null ? `latency ${latencyClass(node.latency)}` : 'latency';
  return (
    <button
      type="button"
      className={`node-row${selected ? ' selected' : ''}${first ? ' first' : ''}`}
      disabled={!node.compatible}
      style={{ top, height: rowHeight(node) }}
      onClick={() => onChoose(node.id)}
    >
      <span className="node-name">
        <strong>{displayName(node)}</strong>
        {!node.compatible && <small>暂不可用</small>}
      </span>
      <span className={latencyClassName}>{latency}</span>
      {selected && <Icon name="check" size={18} />}
    </button>
  );
}

export function NodeSheet({ view, store, overlay }: Omit<ScreenProps, 'busy'> & { overlay: ReactNode }) {
  const [query, setQuery] = useState('');
  const sheet = useRef<HTMLDialogElement | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const [windowRange, setWindowRange] = useState({ from: 0, to: (typeof window !== 'undefined' ? window.innerHeight : 800) + OVERSCAN });

  // Measure the nodes once, as the sheet opens.
  useEffect(() => {
    store.probe(probeIds(view.nodes));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const groups = useMemo(() => layout(groupNodes(view.nodes, query)), [view.nodes, query]);

  useLayoutEffect(() => {
    const s = sheet.current;
    if (!s) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const l = list.current;
      if (!l) return;
      const offset = l.getBoundingClientRect().top - s.getBoundingClientRect().top;
      const from = -offset - OVERSCAN;
      const to = -offset + s.clientHeight + OVERSCAN;
      setWindowRange((r) => (r.from === from && r.to === to ? r : { from, to }));
    };
    const schedule = () => {
      if (frame === 0) frame = requestAnimationFrame(measure);
    };
    measure();
    s.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    return () => {
      s.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [groups]);

  const choose = (nodeId: string | null) => {
    store.closeSheet();
    void store.changePreferences({ nodeId });
  };

  const autoSelected = view.selectedNode === null;
  return (
    <Sheet title="选择线路" onClose={store.closeSheet} overlay={overlay} bodyRef={sheet}>
      <button type="button" className={autoSelected ? 'node-row auto selected' : 'node-row auto'} onClick={() => choose(null)}>
        <span className="flag">
          <Icon name="sparkle" />
        </span>
        <span className="node-name">
          <strong>自动选择</strong>
          <small>推荐 · 一直使用最快的线路</small>
        </span>
        {autoSelected && <Icon name="check" size={18} />}
      </button>
      {view.nodes.length > 12 && (
        <label className="search">
          <Icon name="search" size={16} />
          <input
            type="text"
            aria-label="搜索线路"
            placeholder="搜索地区或线路"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </label>
      )}
      {view.nodes.length === 0 ? (
        <p className="empty">暂时没有线路，稍后会自动刷新</p>
      ) : (
        <div className="node-list" ref={list} style={{ height: groups.height }}>
          {visible(groups, windowRange.from, windowRange.to).map(({ group, first, last }) => (
            <section key={group.key} className="node-group" style={{ top: group.top, height: group.height }}>
              <h3>{group.heading}</h3>
              {group.nodes.slice(first, last).map((node, i) => (
                <NodeRow
                  key={node.id}
                  node={node}
                  selected={node.id === view.selectedNode}
                  first={first + i === 0}
                  top={group.rowTops[first + i]!}
                  onChoose={choose}
                />
              ))}
            </section>
          ))}
        </div>
      )}
    </Sheet>
  );
}

function Toggle({ on, label, onPress }: { on: boolean; label: string; onPress: () => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} aria-label={label} className={on ? 'toggle on' : 'toggle'} onClick={onPress}>
      <span />
    </button>
  );
}

export function SettingsSheet({
  view,
  busy,
  store,
  reportOpen,
  overlay,
}: ScreenProps & { reportOpen: boolean; overlay: ReactNode }) {
  const [expanded, setExpanded] = useState(reportOpen || view.report.status !== 'idle');
  const prefs = view.preferences;
  const update = updateRow(view);
  const downloading = view.download.status === 'downloading';
  return (
    <Sheet title="设置" onClose={store.closeSheet} overlay={overlay}>
      <div className="group">
        <div className="row">
          <span className="row-text">开机自动启动</span>
          <Toggle on={prefs.launchAtLogin} label="开机自动启动" onPress={() => void store.changePreferences({ launchAtLogin: !prefs.launchAtLogin })} />
        </div>
        <div className="row">
          <span className="row-text">
            全局代理
            <small>一般不用打开。个别网站打不开时可以试试</small>
          </span>
          <Toggle
            on={prefs.mode === 'global'}
            label="全局代理"
            onPress={() => void store.changePreferences({ mode: prefs.mode === 'global' ? 'rule' : 'global' })}
          />
        </div>
      </div>
      <div className="group">
        <button type="button" className="row" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          <span className="row-text">
            上报问题
            <small>连不上、很慢时点这里</small>
          </span>
          <Icon name="chevron" size={16} />
        </button>
        {expanded && <ReportPanel view={view} store={store} />}
      </div>
      <div className="group">
        <div className="row">
          <span className="row-text">
            检查更新
            <small>{update.hint}</small>
          </span>
          <button
            type="button"
            className="secondary"
            disabled={update.guarded && (busy !== null || downloading)}
            onClick={() => void store.run(update.command)}
          >
            {update.button}
          </button>
        </div>
        <div className="row">
          <span className="row-text">
            修复网络组件
            <small>{view.helperReady ? '组件正常' : '第一次连接时会自动安装'}</small>
          </span>
          <button type="button" className="secondary" disabled={busy !== null} onClick={() => void store.run({ type: 'repair' })}>
            修复
          </button>
        </div>
        {view.links.help && (
          <button type="button" className="row" onClick={() => void store.run({ type: 'open-link', link: 'help' })}>
            <span className="row-text">使用帮助</span>
            <Icon name="chevron" size={16} />
          </button>
        )}
      </div>
      {view.loggedIn && (
        <button
          type="button"
          className="danger"
          onClick={() => {
            store.closeSheet();
            void store.run({ type: 'logout' });
          }}
        >
          退出登录
        </button>
      )}
      <p className="version">{versionLine(view)}</p>
    </Sheet>
  );
}
