import { describe, expect, it } from 'vitest';
import { GROUP_BORDER, GROUP_GAP, HEADING_HEIGHT, ROW_HEIGHT, ROW_NOTE_HEIGHT, groupNodes, layout, matches, visible } from './node_list';
import { node } from './testing/sample';

describe('search', () => {
  it.each([
    ['', true],
    ['tokyo', true],
    ['TOKYO 7', true],
    ['日本', true],
    ['香港', false],
    ['tokyo 日本', false], // the name and the region name are joined by one space
    ['7 日本', true],
  ])('query %j matches %j', (query, expected) => {
    expect(matches(node(7), query)).toBe(expected);
  });

  it('matches nodes without a region by the name 其他', () => {
    expect(matches(node(1, { region: null }), '其他')).toBe(true);
  });
});

describe('grouping', () => {
  it('keeps groups in the order of their first node and nodes in list order', () => {
    const nodes = [
      node(1, { region: 'SG' }),
      node(2, { region: null }),
      node(3, { region: 'JP' }),
      node(4, { region: 'SG' }),
      node(5, { region: 'XX' }),
      node(6, { region: null }),
    ];
    const groups = groupNodes(nodes, '');
    expect(groups.map((g) => g.heading)).toEqual(['🇸🇬 新加坡', '🌐 其他', '🇯🇵 日本', '\u{1F1FD}\u{1F1FD} XX']);
    expect(groups.map((g) => g.nodes.map((n) => n.id.slice(-1)))).toEqual([['1', '4'], ['2', '6'], ['3'], ['5']]);
  });
});

describe('layout and the rows in view', () => {
  const groups = groupNodes(
    [
      ...Array.from({ length: 100 }, (_, i) => node(i, { region: 'JP' })),
      ...Array.from({ length: 10 }, (_, i) => node(100 + i, { region: 'SG', compatible: i % 2 === 0 })),
    ],
    '',
  );
  const list = layout(groups);
  const jp = list.groups[0]!;
  const sg = list.groups[1]!;

  it('stacks fixed heights', () => {
    expect(jp.top).toBe(0);
    expect(jp.height).toBe(HEADING_HEIGHT + 100 * ROW_HEIGHT + 2 * GROUP_BORDER);
    expect(sg.top).toBe(jp.height + GROUP_GAP);
    expect(sg.rowTops[2]! - sg.rowTops[1]!).toBe(ROW_NOTE_HEIGHT);
    expect(list.height).toBe(sg.top + sg.height);
  });

  it.each([
    // window, expected [group heading, first, last] per visible group
    ['the top', 0, 500, [['🇯🇵 日本', 0, 11]]],
    ['inside the first group', 1000, 1200, [['🇯🇵 日本', 21, 26]]],
    ['across both groups', 4500, 5000, [['🇯🇵 日本', 97, 100], ['🇸🇬 新加坡', 0, 6]]],
    ['in the gap between groups', 4635, 4645, []],
    ['past the end', 100_000, 100_500, []],
  ] as const)('%s', (_, from, to, expected) => {
    expect(visible(list, from, to).map((v) => [v.group.heading, v.first, v.last])).toEqual(expected);
  });

  it('renders only a screenful of 5,000 nodes', () => {
    const big = layout(groupNodes(Array.from({ length: 5000 }, (_, i) => node(i, { region: ['JP', 'SG', 'HK', 'US'][i % 4]! })), ''));
    const rows = visible(big, 60_000, 61_600).reduce((sum, v) => sum + (v.last - v.first), 0);
    expect(rows).toBeGreaterThan(0);
    expect(rows).toBeLessThanOrEqual(Math.ceil(1600 / ROW_HEIGHT) + 2);
  });
});
