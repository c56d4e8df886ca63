// Sample views for the unit tests.

import { sampleView } from '../preview_host';
import type { AppView, NodeView } from '../types';

export const NOW = Date.UTC(2026, 5, 1);

export function view(change: Partial<AppView> = {}): AppView {
  return { ...sampleView(NOW), demo: false, environment: 'production', ...change };
}

export function node(index: number, change: Partial<NodeView> = {}): NodeView {
  return {
    id: String(index).padStart(64, '0'),
    name: `🇯🇵 Tokyo ${index}`,
    group: 'g',
    region: 'JP',
    protocol: 'vless',
    compatible: true,
    reason: null,
    latency: null,
    probe: 'untested',
    ...change,
  };
}
