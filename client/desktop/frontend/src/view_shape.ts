// The shape check of a published application view: every member the page reads must be there
// with the type the screens expect, or the view is not drawn at all. Pushed states and command
// answers come through the same check, so one malformed state can never take the page down;
// members the page does not read are not looked at.

import type { AppView } from './types';

type Check = (value: unknown) => boolean;
type Shape = Readonly<Record<string, Check>>;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const text: Check = (v) => typeof v === 'string';
const flag: Check = (v) => typeof v === 'boolean';
const number: Check = (v) => typeof v === 'number' && Number.isFinite(v);
const orNull =
  (check: Check): Check =>
  (v) =>
    v === null || check(v);
const record =
  (shape: Shape): Check =>
  (v) =>
    isObject(v) && Object.entries(shape).every(([key, check]) => check(v[key]));
const list =
  (check: Check): Check =>
  (v) =>
    Array.isArray(v) && v.every(check);

const account = record({
  planName: text,
  expiryKind: text,
  expiresAt: orNull(text),
  quotaKind: text,
  usedBytes: orNull(text),
  quotaBytes: orNull(text),
});

const node = record({
  id: text,
  name: text,
  region: orNull(text),
  compatible: flag,
  latency: orNull(number),
  probe: text,
});

const preferences = record({
  mode: text,
  nodeId: orNull(text),
  autoConnect: flag,
  launchAtLogin: flag,
  closeBehavior: text,
  theme: text,
});

const view = record({
  brand: text,
  version: text,
  environment: text,
  demo: flag,
  loggedIn: flag,
  account: orNull(account),
  connection: text,
  selectedNode: orNull(text),
  actualNode: orNull(text),
  error: orNull(text),
  nodes: list(node),
  preferences,
  helperReady: flag,
  announcement: orNull(text),
  update: text,
  manualUpdate: flag,
  download: record({ status: text, version: orNull(text), received: number, total: number }),
  pendingRenewal: flag,
  showTrafficSummary: flag,
  links: record({ website: flag, renew: flag, help: flag }),
  report: record({ status: text, code: orNull(text) }),
  reportAvailable: flag,
  now: number,
});

export const validView = (value: unknown): value is AppView => view(value);
