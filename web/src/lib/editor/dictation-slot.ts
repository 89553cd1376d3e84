// The dictation panel's place in the notes editor. The panel lives with the dictation
// client and is loaded only when an editor shows it; until it exists the slot stays empty.
// Its contract: `editor` (the toolkit's editor, where recognised text is inserted),
// `sessionUuid` (the service session the dictation belongs to) and `flushNotes` (saves the
// notes now: waits for a running save, then saves what is still unsaved; true when saved).
import type { Editor } from '@tiptap/core';
import type { Component } from 'svelte';

export interface DictationPanelProps {
	editor: Editor;
	sessionUuid: string;
	flushNotes: () => Promise<boolean>;
}

type PanelModule = { default: Component<DictationPanelProps> };

const panels = import.meta.glob<PanelModule>('/src/lib/dictation/{dictation-panel,DictationPanel}.svelte');

let loaded: Promise<Component<DictationPanelProps> | null> | null = null;

export function loadDictationPanel(): Promise<Component<DictationPanelProps> | null> {
	const load = Object.values(panels)[0];
	if (!load) return Promise.resolve(null);
	loaded ??= load().then(
		(module) => module.default,
		(error: unknown) => {
			console.error('Dictation panel failed to load:', error);
			loaded = null;
			return null;
		}
	);
	return loaded;
}
