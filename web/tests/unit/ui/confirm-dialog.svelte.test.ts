import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import { ConfirmDialog } from '$lib/components/ui/confirm-dialog';

let mounted: ReturnType<typeof mount> | undefined;

afterEach(() => {
	if (mounted) unmount(mounted);
	mounted = undefined;
	document.body.innerHTML = '';
});

async function render(props: Record<string, unknown>) {
	const state = $state({ open: true, busy: false, ...props });
	const onConfirm = vi.fn();
	const onOpenChange = vi.fn((value: boolean) => (state.open = value));
	mounted = mount(ConfirmDialog, {
		target: document.body,
		props: {
			title: 'Delete the patient?',
			description: 'This cannot be undone.',
			confirmLabel: 'Delete',
			busyLabel: 'Deleting…',
			onConfirm,
			onOpenChange,
			get open() {
				return state.open;
			},
			get busy() {
				return state.busy;
			},
			get destructive() {
				return (state as { destructive?: boolean }).destructive;
			}
		}
	});
	flushSync();
	await tick();
	const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`)!;
	return { state, onConfirm, onOpenChange, button };
}

describe('ConfirmDialog', () => {
	it('shows title, description and both labels, and confirms without closing itself', async () => {
		const { button, onConfirm, onOpenChange } = await render({});
		const dialog = document.querySelector('[data-slot="confirm-dialog"]')!;
		expect(dialog.getAttribute('role')).toBe('alertdialog');
		expect(dialog.textContent).toContain('Delete the patient?');
		expect(dialog.textContent).toContain('This cannot be undone.');
		expect(button('cancel').textContent?.trim()).toBe('Cancel');
		button('confirm').click();
		expect(onConfirm).toHaveBeenCalledTimes(1);
		expect(onOpenChange).not.toHaveBeenCalled();
	});

	it('while busy: busy label, both buttons disabled, Escape does not close', async () => {
		const { state, button, onOpenChange } = await render({ busy: true });
		expect(button('confirm').textContent?.trim()).toBe('Deleting…');
		expect(button('confirm').disabled).toBe(true);
		expect(button('cancel').disabled).toBe(true);
		document.querySelector('[data-slot="confirm-dialog"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
		await tick();
		expect(state.open).toBe(true);
		expect(onOpenChange).not.toHaveBeenCalled();
	});

	it('cancel closes when idle; the destructive style is the destructive button', async () => {
		const { state, button } = await render({ destructive: true });
		expect(button('confirm').className).toContain('bg-destructive/10');
		button('cancel').click();
		await tick();
		expect(state.open).toBe(false);
	});
});
