interface Window {
	__fakeHostCalls?: Array<{ cmd: string; args?: any; options?: any }>;
	__fakeHostEmit?: (event: string, payload?: unknown) => number;
	__fakeHostSend?: (channelId: number, message: unknown) => void;
	__fakeHostListenerCount?: (event: string) => number;
	__fakeHostAnswer?: (cmd: string, args: any, options?: any) => unknown;
}
