// The node sheet's list: search, grouping by region, and the fixed layout that lets the sheet
// render only the rows in view (a subscription may hold thousands of nodes).

import { GLOBE, flag, regionName } from './messages';
import type { NodeView } from './types';

export function matches(node: NodeView, query: string): boolean {
  if (query === '') return true;
  return `${node.name} ${regionName(node.region)}`.toLowerCase().includes(query.toLowerCase());
}

export interface NodeGroup {
  key: string;
  heading: string;
  nodes: NodeView[];
}

const NO_REGION = '\u0000none';

// Groups in the order of their first node, nodes in list order; nodes without a region form one
// group of their own.
export function groupNodes(nodes: readonly NodeView[], query: string): NodeGroup[] {
  const groups = new Map<string, NodeGroup>();
  for (const node of nodes) {
    if (!matches(node, query)) continue;
    const region = node.region === null || node.region === '' ? null : node.region;
    const key = region ?? NO_REGION;
    let group = groups.get(key);
    if (!group) {
      const heading = region === null ? `${GLOBE} 其他` : `${flag(region)} ${regionName(region)}`;
      group = { key, heading, nodes: [] };
      groups.set(key, group);
    }
    group.nodes.push(node);
  }
  return [...groups.values()];
}

// Heights in CSS pixels, matched by the style sheet (.node-group, .node-row).
export const HEADING_HEIGHT = 32;
export const ROW_HEIGHT = 46;
export const ROW_NOTE_HEIGHT = 64; // a row that also says the node is unavailable
export const GROUP_BORDER = 1;
export const GROUP_GAP = 12;

export interface GroupLayout extends NodeGroup {
  top: number;
  height: number;
  // Top of each row inside the group's border, and one more entry for the end of the last row.
  rowTops: number[];
}

export interface ListLayout {
  groups: GroupLayout[];
  height: number;
}

export const rowHeight = (node: NodeView): number => (node.compatible ? ROW_HEIGHT : ROW_NOTE_HEIGHT);

export function layout(groups: readonly NodeGroup[]): ListLayout {
  const out: GroupLayout[] = [];
  let top = 0;
  for (const group of groups) {
    const rowTops = new Array<number>(group.nodes.length + 1);
    let y = HEADING_HEIGHT;
    group.nodes.forEach((node, i) => {
      rowTops[i] = y;
      y += rowHeight(node);
    });
    rowTops[group.nodes.length] = y;
    const height = y + 2 * GROUP_BORDER;
    if (out.length > 0) top += GROUP_GAP;
    out.push({ ...group, top, height, rowTops });
    top += height;
  }
  return { groups: out, height: top };
}

// The first index whose value is above y in an ascending list (binary search).
function firstAbove(values: readonly number[], y: number): number {
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid]! > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export interface VisibleGroup {
  group: GroupLayout;
  first: number; // first row index in view
  last: number; // one past the last row index in view
}

// The groups and rows that meet the window [from, to) of the list's own coordinates.
export function visible(list: ListLayout, from: number, to: number): VisibleGroup[] {
  const out: VisibleGroup[] = [];
  let start = 0;
  let end = list.groups.length;
  while (start < end) {
    const mid = (start + end) >> 1;
    const g = list.groups[mid]!;
    if (g.top + g.height > from) end = mid;
    else start = mid + 1;
  }
  for (let i = start; i < list.groups.length; i++) {
    const group = list.groups[i]!;
    if (group.top >= to) break;
    const innerFrom = from - group.top - GROUP_BORDER;
    const innerTo = to - group.top - GROUP_BORDER;
    const first = Math.min(group.nodes.length, Math.max(0, firstAbove(group.rowTops, innerFrom) - 1));
    let last = first;
    while (last < group.nodes.length && group.rowTops[last]! < innerTo) last++;
    out.push({ group, first, last });
  }
  return out;
}
