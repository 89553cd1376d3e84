// How dictated text reaches the notes editor: at the caret when the editor has the focus,
// else at the end; spaced from its neighbours (only white space counts as a separator);
// lines as text separated by hard breaks, never parsed as markup; one undo step per
// insertion. In live_raw an editor plugin keeps an anchor that follows edits and draws the
// interim text after it, outside the undo history.
import type { Editor } from '@tiptap/core';
import { closeHistory } from '@tiptap/pm/history';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { DictationPresentation } from './controller.svelte';
import type { DictationMode } from './protocol';

export const DICTATION_EDITOR_ATTRIBUTE = 'data-dictation-editor';
export const dictationPluginKey = new PluginKey<DictationPluginState>('dictation');

export interface DictationPluginState {
	anchor: number;
	interim: string;
}

const isSpace = (ch: string) => /\s/.test(ch);

/** The text with the spaces its neighbours need. */
export function spacedText(text: string, before: string, after: string): string {
	let out = text;
	if (before !== '' && !isSpace(before) && !isSpace(out[0] ?? '')) out = ` ${out}`;
	if (after !== '' && !isSpace(after) && !isSpace(out[out.length - 1] ?? '')) out = `${out} `;
	return out;
}

/** The nearest position inside a textblock. */
function textPosition(doc: PmNode, pos: number): number {
	const clamped = Math.max(0, Math.min(pos, doc.content.size));
	return TextSelection.near(doc.resolve(clamped), -1).from;
}

/** The characters either side of a position in its textblock ("" at its edges; a hard break reads as a line break). */
function neighbours(doc: PmNode, pos: number): { before: string; after: string } {
	const $pos = doc.resolve(pos);
	const parent = $pos.parent;
	const offset = $pos.parentOffset;
	const before = offset > 0 ? parent.textBetween(offset - 1, offset, undefined, '\n') : '';
	const after = offset < parent.content.size ? parent.textBetween(offset, offset + 1, undefined, '\n') : '';
	return { before, after };
}

function textNodes(state: EditorState, text: string): PmNode[] {
	const schema = state.schema;
	const hardBreak = schema.nodes.hardBreak ?? schema.nodes.hard_break;
	const nodes: PmNode[] = [];
	text.split(/\r?\n/).forEach((line, i) => {
		if (i > 0 && hardBreak) nodes.push(hardBreak.create());
		if (line !== '') nodes.push(schema.text(line));
	});
	return nodes;
}

function insertionPoint(editor: Editor): number {
	const dom = editor.view.dom as HTMLElement;
	const active = typeof document === 'undefined' ? null : document.activeElement;
	const focused =
		editor.isFocused ||
		(active !== null &&
			active.closest(`[${DICTATION_EDITOR_ATTRIBUTE}]`) !== null &&
			dom.closest(`[${DICTATION_EDITOR_ATTRIBUTE}]`) === active.closest(`[${DICTATION_EDITOR_ATTRIBUTE}]`));
	const doc = editor.state.doc;
	return focused ? editor.state.selection.from : doc.content.size;
}

/** Inserts text at a position as one undo step; returns the transaction or null. */
function insertAt(editor: Editor, position: number, text: string, extend?: (tr: Transaction, end: number) => void): boolean {
	if (text === '' || editor.isDestroyed || !editor.isEditable) return false;
	const state = editor.state;
	const pos = textPosition(state.doc, position);
	const { before, after } = neighbours(state.doc, pos);
	const nodes = textNodes(state, spacedText(text, before, after));
	if (nodes.length === 0) return false;
	const tr = closeHistory(state.tr.insert(pos, nodes));
	let size = 0;
	for (const n of nodes) size += n.nodeSize;
	extend?.(tr, pos + size);
	editor.view.dispatch(tr);
	return true;
}

function dictationPlugin(initialAnchor: number): Plugin<DictationPluginState> {
	return new Plugin<DictationPluginState>({
		key: dictationPluginKey,
		state: {
			init: () => ({ anchor: initialAnchor, interim: '' }),
			apply(tr, value) {
				const meta = tr.getMeta(dictationPluginKey) as Partial<DictationPluginState> | undefined;
				// The anchor stays after text inserted at it.
				const anchor = tr.docChanged ? tr.mapping.map(value.anchor, 1) : value.anchor;
				return { anchor: meta?.anchor ?? anchor, interim: meta?.interim ?? value.interim };
			}
		},
		props: {
			decorations(state) {
				const value = dictationPluginKey.getState(state);
				if (!value || value.interim === '') return DecorationSet.empty;
				const pos = textPosition(state.doc, value.anchor);
				const { before, after } = neighbours(state.doc, pos);
				const text = spacedText(value.interim, before, after);
				return DecorationSet.create(state.doc, [
					Decoration.widget(
						pos,
						() => {
							const span = document.createElement('span');
							span.className = 'text-muted-foreground';
							// Slanted as the font synthesises it: the stylesheet ships no slanted face.
							span.style.fontStyle = 'oblique';
							span.setAttribute('contenteditable', 'false');
							span.setAttribute('aria-hidden', 'true');
							span.setAttribute('data-dictation-interim', '');
							span.textContent = text;
							return span;
						},
						{ side: 1, ignoreSelection: true, key: `dictation-interim:${text}` }
					)
				]);
			}
		}
	});
}

export function createDictationPresentation(editor: Editor, mode: DictationMode): DictationPresentation {
	if (!editor || editor.isDestroyed) throw new Error('editor_unavailable');
	let destroyed = false;
	let resultGiven = false;
	const finals = new Set<string>();

	const setMeta = (value: Partial<DictationPluginState>) => {
		if (editor.isDestroyed) return;
		const tr = editor.state.tr.setMeta(dictationPluginKey, value).setMeta('addToHistory', false);
		editor.view.dispatch(tr);
	};
	const clearPreview = () => {
		if (mode === 'live_raw' && !editor.isDestroyed && dictationPluginKey.getState(editor.state)?.interim) setMeta({ interim: '' });
	};

	if (mode === 'live_raw') editor.registerPlugin(dictationPlugin(textPosition(editor.state.doc, insertionPoint(editor))));

	return {
		interim(text) {
			if (destroyed || mode !== 'live_raw') return;
			setMeta({ interim: text });
		},
		final(key, text) {
			if (destroyed || mode !== 'live_raw' || finals.has(key)) return;
			finals.add(key);
			clearPreview();
			const anchor = dictationPluginKey.getState(editor.state)?.anchor ?? editor.state.doc.content.size;
			insertAt(editor, anchor, text, (tr, end) => tr.setMeta(dictationPluginKey, { anchor: end }));
		},
		result(text) {
			if (destroyed || resultGiven) return;
			resultGiven = true;
			if (mode !== 'live_raw') insertAt(editor, insertionPoint(editor), text);
			clearPreview();
		},
		clear() {
			if (!destroyed) clearPreview();
		},
		destroy() {
			if (destroyed) return;
			clearPreview();
			destroyed = true;
			if (mode === 'live_raw' && !editor.isDestroyed) editor.unregisterPlugin(dictationPluginKey);
		}
	};
}
