import type { AudioHealthIssue, AudioHealthIssueCode } from './types';

export function hasAudioHealthIssue(issues: readonly AudioHealthIssue[], code: AudioHealthIssueCode): boolean {
	return issues.some((issue) => issue.code === code);
}
