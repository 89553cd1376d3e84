// Compile-time checks of the host wire's generated map, run by svelte-check (never by Vitest):
// each line under a @ts-expect-error must fail to compile, so a wrong event name, payload
// member, host command or channel message type is caught before it runs.
import { Channel, invoke, listen } from './host';

export function hostWireTypeChecks(): void {
	void listen('session-store:unlock-wait', (event) => {
		const waiting: boolean = event.payload.waiting;
		void waiting;
	});
	// @ts-expect-error an event the host does not send
	void listen('session-store:unlock-waiting', () => {});
	void listen('audio-v3:recorder-status', (event) => {
		// @ts-expect-error a payload member the event does not have
		void event.payload.recordingId;
		// @ts-expect-error a payload member read as another type
		const level: string | undefined = event.payload.status?.level;
		void level;
	});

	void invoke('plugin:window|destroy', { label: 'main' });
	// @ts-expect-error a host command no namespace declares
	void invoke('plugin:window|destroyed', { label: 'main' });
	// @ts-expect-error a payload member of another type
	void invoke('plugin:window|destroy', { label: 1 });
	// @ts-expect-error a required payload member left out
	void invoke('plugin:opener|open_url', {});
	void invoke('plugin:updater|check').then((found) => found?.currentVersion.trim());

	// @ts-expect-error a channel whose messages are not the command's
	void invoke('plugin:updater|download', { rid: 1, onEvent: new Channel<{ chunk: number }>() });
	void invoke('dictation_start', { captureId: 'c', onPcm: new Channel((message) => message.samples?.length) });
	// @ts-expect-error an application command's channel read as another message type
	void invoke('dictation_start', { captureId: 'c', onPcm: new Channel<{ pcm: number[] }>() });
}
