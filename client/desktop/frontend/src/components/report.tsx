// The settings sheet's report panel.

import { useState } from 'react';
import { NOTE_LIMIT } from '../messages';
import type { PageStore } from '../store';
import type { AppView } from '../types';
import { useLimitedText } from './limited_text';

export function ReportPanel({ view, store }: { view: AppView; store: PageStore }) {
  const [note, setNote, noteBind] = useLimitedText<HTMLTextAreaElement>(NOTE_LIMIT);
  const [copied, setCopied] = useState(false);
  // The code of a sent report the user has put aside to write a new one: the form shows again
  // until a report is sent or fails.
  const [setAside, setSetAside] = useState<string | null>(null);
  const report = view.report;
  const sentCode = report.status === 'sent' && report.code !== null && report.code !== '' ? report.code : null;
  if (sentCode !== null && sentCode !== setAside) {
    const code = sentCode;
    const copy = async () => {
      try {
        await navigator.clipboard.writeText(code);
        setCopied(true);
      } catch {
        // The code stays selectable on screen; nothing else to do.
      }
    };
    return (
      <div className="report sent">
        <p>问题编号</p>
        <p className="code" aria-label="问题编号">{code}</p>
        <button type="button" className="secondary" onClick={() => void copy()}>
          {copied ? '已复制' : '复制编号'}
        </button>
        <p className="muted">把编号发给客服，我们能看到你的连接情况</p>
        <button
          type="button"
          className="link"
          onClick={() => {
            setSetAside(code);
            setCopied(false);
            setNote('');
          }}
        >
          上报问题
        </button>
      </div>
    );
  }
  if (view.reportAvailable) {
    const sending = report.status === 'sending';
    return (
      <div className="report">
        <textarea
          {...noteBind}
          aria-label="问题描述"
          placeholder="遇到了什么问题？（可以不填）"
          disabled={sending}
        />
        <button
          type="button"
          className="primary"
          disabled={sending}
          onClick={async () => {
            await store.run({ type: 'report', note });
            // Whatever the answer, the report it gave is the one to show.
            setSetAside(null);
          }}
        >
          {sending ? '正在检查网络并上传…' : '发送'}
        </button>
        {report.status === 'failed' && (
          <p className="warn">
            发送失败。可以导出诊断文件发给客服：
            <button type="button" className="link" onClick={() => void store.run({ type: 'diagnostics' })}>
              导出
            </button>
          </p>
        )}
        <p className="muted">会上传连接记录和网络检查结果，不包含浏览记录和密码</p>
      </div>
    );
  }
  return (
    <div className="report">
      <p className="muted">导出诊断文件后发给客服</p>
      <button type="button" className="secondary" onClick={() => void store.run({ type: 'diagnostics' })}>
        导出诊断文件
      </button>
    </div>
  );
}
