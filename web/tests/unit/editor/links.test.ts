import { describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { isRefusedLinkUrl } from '$lib/editor/link-safety';
import { linkUrlAllowed, notesEditorExtensions } from '$lib/editor/extensions';

describe('link addresses', () => {
	it.each([
		['javascript:alert(1)', false],
		['JaVaScRiPt:alert(1)', false],
		['   javascript:alert(1)', false],
		['data:text/html,<script>alert(1)</script>', false],
		['vbscript:msgbox', false],
		['file:///etc/passwd', false],
		['FILE:///etc/passwd', false],
		['https://example.com/a?b=c', true],
		['http://example.com', true],
		['mailto:someone@example.com', true],
		['tel:+33123456789', true],
		['/sessions-v3/abc', true],
		['notes/next', true],
		['ftp://example.com/file', true],
		['chrome://settings', false]
	])('%s allowed: %s', (url, allowed) => {
		expect(linkUrlAllowed(url)).toBe(allowed);
	});

	it('the refusal list alone is about the scheme, trimmed and lower-cased', () => {
		expect(isRefusedLinkUrl(' Data:x')).toBe(true);
		expect(isRefusedLinkUrl('https://data.example')).toBe(false);
	});
});

describe('notes editor set-up', () => {
	function editorWith(markdown: string) {
		const updates: string[] = [];
		const editor = new Editor({ extensions: notesEditorExtensions(), onUpdate: ({ editor: e }) => updates.push(e.getMarkdown()) });
		editor.commands.setContent(markdown, { contentType: 'markdown', emitUpdate: false });
		return { editor, updates };
	}

	it('drops refused links from loaded Markdown, keeping their text, without raising a change', () => {
		const { editor, updates } = editorWith('a [x](javascript:alert(1)) b [y](data:text/html,hi) c [z](https://example.com)');
		expect(editor.getMarkdown()).toBe('a x b y c [z](https://example.com)');
		expect(updates).toEqual([]);
		editor.destroy();
	});

	it('drops a refused link inserted later (a paste, a dictation) too', () => {
		const { editor } = editorWith('start');
		editor.commands.insertContent(' [bad](vbscript:msgbox) [good](mailto:a@example.com)', { contentType: 'markdown' });
		expect(editor.getMarkdown()).not.toContain('vbscript');
		expect(editor.getMarkdown()).toContain('[good](mailto:a@example.com)');
		editor.destroy();
	});

	it('setLink refuses an unsafe address and accepts a safe one', () => {
		const { editor } = editorWith('word');
		editor.commands.setTextSelection({ from: 1, to: 5 });
		expect(editor.commands.setLink({ href: 'javascript:alert(1)' })).toBe(false);
		expect(editor.isActive('link')).toBe(false);
		expect(editor.commands.setLink({ href: 'https://example.com' })).toBe(true);
		expect(editor.getHTML()).toContain('rel="noopener noreferrer nofollow"');
		expect(editor.getHTML()).toContain('target="_blank"');
		editor.destroy();
	});

	it('writes lists with two-space indentation and the formats of the toolbar', () => {
		const source = '## Plan\n\n- **sleep**\n  - *walk*\n\n1. one\n2. two\n\n> quote\n\n`code`\n\n---\n\nend';
		const { editor } = editorWith(source);
		expect(editor.getMarkdown()).toBe(source);
		editor.destroy();
	});
});
