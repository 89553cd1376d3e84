import { afterEach, describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { createDictationPresentation, spacedText } from '$lib/dictation/presentation';

let editors: Editor[] = [];
function editor(html: string): Editor {
	const element = document.createElement('div');
	document.body.append(element);
	const e = new Editor({ element, extensions: [StarterKit], content: html });
	editors.push(e);
	return e;
}
afterEach(() => {
	for (const e of editors) e.destroy();
	editors = [];
	document.body.innerHTML = '';
});

describe('dictation spacing', () => {
	it.each([
		{ name: 'after a word', text: 'more', before: 'd', after: '', out: ' more' },
		{ name: 'before a comma (punctuation is not a separator)', text: 'more', before: 'd', after: ',', out: ' more ' },
		{ name: 'after a space', text: 'more', before: ' ', after: '', out: 'more' },
		{ name: 'in an empty document', text: 'more', before: '', after: '', out: 'more' },
		{ name: 'text that starts with white space', text: ' more', before: 'd', after: '', out: ' more' },
		{ name: 'before a line break', text: 'more', before: 'd', after: '\n', out: ' more' }
	])('$name', ({ text, before, after, out }) => expect(spacedText(text, before, after)).toBe(out));
});

describe('dictation presentation', () => {
	it('inserts a deferred result at the end of an unfocused editor with one space after the last word', () => {
		const e = editor('<p>Session notes</p>');
		const p = createDictationPresentation(e, 'deferred_raw');
		p.result('Patient calm.');
		expect(e.getText()).toBe('Session notes Patient calm.');
	});

	it('inserts at the caret when the editor has the focus, spaced on both sides', () => {
		const e = editor('<p>Before, after</p>');
		e.view.dom.parentElement!.setAttribute('data-dictation-editor', '');
		e.commands.setTextSelection(7); // right after "Before"
		(e.view.dom as HTMLElement).focus();
		expect(document.activeElement).toBe(e.view.dom);
		createDictationPresentation(e, 'deferred_formatted').result('inserted');
		// Only white space separates: before a comma the text also gets a space after it.
		expect(e.getText()).toBe('Before inserted , after');
	});

	it('splits lines into hard breaks and never parses markup', () => {
		const e = editor('<p></p>');
		createDictationPresentation(e, 'deferred_formatted').result('<b>One</b>\r\nTwo\n\nThree');
		expect(e.getHTML()).toBe('<p>&lt;b&gt;One&lt;/b&gt;<br>Two<br><br>Three</p>');
	});

	it('each insertion is one undo step', () => {
		const e = editor('<p>Notes</p>');
		const p = createDictationPresentation(e, 'live_raw');
		p.final('1', 'first');
		p.final('2', 'second');
		expect(e.getText()).toBe('Notes first second');
		e.commands.undo();
		expect(e.getText()).toBe('Notes first');
		e.commands.undo();
		expect(e.getText()).toBe('Notes');
	});

	it('live raw shows the interim text after the anchor, outside the text and the undo history', () => {
		const e = editor('<p>Notes</p>');
		const p = createDictationPresentation(e, 'live_raw');
		p.interim('hello wor');
		const widget = e.view.dom.querySelector('[data-dictation-interim]');
		expect(widget?.textContent).toBe(' hello wor');
		expect(widget?.getAttribute('aria-hidden')).toBe('true');
		expect(e.getText()).toBe('Notes');
		e.commands.undo();
		expect(e.getText()).toBe('Notes');
		p.final('1', 'hello world.');
		expect(e.view.dom.querySelector('[data-dictation-interim]')).toBeNull();
		p.final('1', 'hello world.'); // each key once
		expect(e.getText()).toBe('Notes hello world.');
	});

	it('the anchor follows edits before it', () => {
		const e = editor('<p>Notes</p>');
		const p = createDictationPresentation(e, 'live_raw');
		e.commands.insertContentAt(1, 'My ');
		p.final('1', 'dictated');
		expect(e.getText()).toBe('My Notes dictated');
	});

	it('does nothing once destroyed, in a read-only editor, or for empty text; destroy unregisters the plugin', () => {
		const e = editor('<p>Notes</p>');
		const p = createDictationPresentation(e, 'live_raw');
		p.final('1', '');
		p.destroy();
		p.final('2', 'late');
		expect(e.getText()).toBe('Notes');
		expect(e.state.plugins.some((pl) => (pl as unknown as { key: string }).key.startsWith('dictation$'))).toBe(false);
		e.setEditable(false);
		createDictationPresentation(e, 'deferred_raw').result('nope');
		expect(e.getText()).toBe('Notes');
	});
});
