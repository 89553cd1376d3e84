// The notes editor's toolkit set-up: the standard nodes and marks with the standard set's
// own link switched off, our link feature, and Markdown in and out (lists indented by two
// spaces). A plugin drops every link mark whose address the link rules refuse, whatever
// brought it in (saved text, a paste, a dictation insertion): the toolkit refuses such
// links only when they are typed or rendered, and would otherwise keep and save them.
import { Extension, type AnyExtension } from '@tiptap/core';
import Link, { isAllowedUri } from '@tiptap/extension-link';
import { Markdown } from '@tiptap/markdown';
import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import type { Node as ProseMirrorNode } from '@tiptap/pm/model';
import StarterKit from '@tiptap/starter-kit';
import { isAllowedLinkUrl } from './link-safety';

export const LINK_REL = 'noopener noreferrer nofollow';

const defaultValidate = (url: string) => Boolean(isAllowedUri(url));
export const linkUrlAllowed = (url: string) => isAllowedLinkUrl(url, { defaultValidate });

/** Ranges of link marks in `doc` whose href the link rules refuse. */
export function refusedLinkRanges(doc: ProseMirrorNode): { from: number; to: number }[] {
	const ranges: { from: number; to: number }[] = [];
	doc.descendants((node, pos) => {
		if (!node.isText) return;
		for (const mark of node.marks) {
			if (mark.type.name !== 'link') continue;
			const href = typeof mark.attrs.href === 'string' ? mark.attrs.href : '';
			if (!linkUrlAllowed(href)) ranges.push({ from: pos, to: pos + node.nodeSize });
		}
	});
	return ranges;
}

const LinkSanitizer = Extension.create({
	name: 'linkSanitizer',
	addProseMirrorPlugins() {
		return [
			new Plugin({
				key: new PluginKey('linkSanitizer'),
				appendTransaction(transactions, _old, state): Transaction | null {
					if (!transactions.some((tr) => tr.docChanged)) return null;
					const ranges = refusedLinkRanges(state.doc);
					if (!ranges.length) return null;
					const type = state.schema.marks.link;
					const tr = state.tr;
					for (const { from, to } of ranges) tr.removeMark(from, to, type);
					return tr;
				}
			})
		];
	}
});

export function notesEditorExtensions(): AnyExtension[] {
	return [
		// Underline has no Markdown form; the rest of the standard set stays.
		StarterKit.configure({ link: false, underline: false }),
		Link.configure({
			// Links open on click only in a read-only editor: there the anchor (target _blank)
			// works natively, and in an editable one a click places the cursor. The toolkit's
			// click option acts only in editable editors, so it stays off.
			openOnClick: false,
			autolink: true,
			defaultProtocol: 'https',
			HTMLAttributes: { rel: LINK_REL, target: '_blank' },
			isAllowedUri: (url, ctx) => isAllowedLinkUrl(url, ctx)
		}),
		LinkSanitizer,
		Markdown.configure({ indentation: { style: 'space', size: 2 } })
	];
}
