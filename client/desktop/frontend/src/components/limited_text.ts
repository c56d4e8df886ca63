// A text field limited in code points that behaves as a length limit does: an insertion that does
// not fit is refused, or cut to what fits, where the caret is; nothing already in the field is
// lost and the caret stays where the insertion was.

import { useCallback, useRef, useState, type ChangeEvent } from 'react';
import { codePoints, limitEdit, withinCodePoints } from '../messages';

type Field = HTMLInputElement | HTMLTextAreaElement;

// The text the field has selected: an e-mail field has no selection interface, but the
// document's selection holds what is selected inside the focused field.
function selectedText(field: Field): string {
  const start = field.selectionStart;
  const end = field.selectionEnd;
  if (start !== null && end !== null) return field.value.slice(start, end);
  if (document.activeElement !== field) return '';
  return window.getSelection()?.toString() ?? '';
}

// What an insertion puts into the field: a one-line field drops line breaks, a text area keeps
// each as one line feed.
function insertedText(field: Field, event: InputEvent): string | null {
  if (event.inputType === 'insertLineBreak' || event.inputType === 'insertParagraph') {
    return field instanceof HTMLTextAreaElement ? '\n' : '';
  }
  const data = event.data ?? event.dataTransfer?.getData('text/plain') ?? null;
  if (data === null) return null;
  return field instanceof HTMLTextAreaElement ? data.replace(/\r\n?/g, '\n') : data.replace(/[\r\n]/g, '');
}

// The field's value, its setter, what to spread on the field, and the field. `onEdit` hears
// every accepted change (the login form clears its hint).
export function useLimitedText<T extends Field>(limit: number, onEdit?: () => void) {
  const [value, setValue] = useState('');
  const element = useRef<T | null>(null);
  // The value before an input method's composition began, which the end of the composition is
  // measured against; the composition itself is never cut while it runs.
  const composing = useRef<string | null>(null);
  const current = useRef(value);
  current.current = value;

  // The insertion check is a listener of the field's own: React has no cancellable event for
  // it. Attached whenever the field is mounted, which may be after the panel first renders.
  const detach = useRef<(() => void) | null>(null);
  const attach = useCallback(
    (field: T | null) => {
      detach.current?.();
      detach.current = null;
      element.current = field;
      if (field === null) return;
      const before = (event: InputEvent) => {
        if (!event.cancelable || !event.inputType.startsWith('insert')) return;
        const inserted = insertedText(field, event);
        if (inserted === null) return;
        const room = limit - codePoints(field.value) + codePoints(selectedText(field));
        if (codePoints(inserted) <= room) return;
        event.preventDefault();
        const fits = withinCodePoints(inserted, Math.max(0, room));
        // The part that fits goes in as the browser's own insertion, at the caret and over the
        // selection, and can be undone like any typing.
        if (fits !== '') document.execCommand('insertText', false, fits);
      };
      const compositionStart = () => {
        composing.current = current.current;
      };
      const compositionEnd = () => {
        const start = composing.current ?? current.current;
        composing.current = null;
        accept.current(field, start);
      };
      const target: HTMLElement = field;
      target.addEventListener('beforeinput', before);
      target.addEventListener('compositionstart', compositionStart);
      target.addEventListener('compositionend', compositionEnd);
      detach.current = () => {
        target.removeEventListener('beforeinput', before);
        target.removeEventListener('compositionstart', compositionStart);
        target.removeEventListener('compositionend', compositionEnd);
      };
    },
    [limit],
  );

  // What still arrives beyond the limit (an input method's result, an engine without the
  // insertion event) is cut after the fact, keeping the text around the edit.
  const accept = useRef((field: Field, before: string) => {
    const next = field.value;
    if (codePoints(next) <= limit) {
      setValue(next);
      return;
    }
    const { text, caret } = limitEdit(before, next, limit);
    field.value = text;
    if (field.selectionStart !== null) field.setSelectionRange(caret, caret);
    setValue(text);
  });

  const bind = {
    ref: attach,
    value,
    onChange: (event: ChangeEvent<T>) => {
      onEdit?.();
      if (composing.current !== null) {
        setValue(event.target.value);
        return;
      }
      accept.current(event.target, current.current);
    },
  };
  return [value, setValue, bind, element] as const;
}
