import { tv, type VariantProps } from 'tailwind-variants';

export const alertVariants = tv(
	{
		base: 'relative grid w-full grid-cols-[0_1fr] items-start gap-y-0.5 rounded-lg border px-4 py-3 text-sm has-[>svg]:grid-cols-[calc(var(--spacing)*4)_1fr] has-[>svg]:gap-x-3 [&>svg]:size-4 [&>svg]:translate-y-0.5 [&>svg]:text-current',
		variants: {
			variant: {
				default: 'bg-card text-card-foreground',
				destructive: 'border-destructive/30 bg-destructive/5 text-destructive *:data-[slot=alert-description]:text-destructive/90',
				// --info and --warning are the soft fills; their -foreground colours read on them in both themes.
				info: 'border-info-foreground/25 bg-info text-foreground [&>svg]:text-info-foreground',
				warning: 'border-warning-foreground/30 bg-warning text-foreground [&>svg]:text-warning-foreground'
			}
		},
		defaultVariants: { variant: 'default' }
	},
	{ twMerge: false }
);

export type AlertVariant = NonNullable<VariantProps<typeof alertVariants>['variant']>;
