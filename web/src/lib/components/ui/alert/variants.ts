import { tv, type VariantProps } from 'tailwind-variants';

export const alertVariants = tv(
	{
		base: "relative grid w-full grid-cols-[0_1fr] items-start gap-y-0.5 rounded-lg border px-4 py-3 text-sm has-[>svg]:grid-cols-[calc(var(--spacing)*4)_1fr] has-[>svg]:gap-x-3 [&>svg]:size-4 [&>svg]:translate-y-0.5 [&>svg]:text-current",
		variants: {
			variant: {
				default: 'bg-card text-card-foreground',
				destructive: 'border-destructive/30 bg-destructive/5 text-destructive *:data-[slot=alert-description]:text-destructive/90',
				info: 'border-info/30 bg-info/5 text-foreground [&>svg]:text-info',
				warning: 'border-warning/40 bg-warning/10 text-foreground [&>svg]:text-warning'
			}
		},
		defaultVariants: { variant: 'default' }
	},
	{ twMerge: false }
);

export type AlertVariant = NonNullable<VariantProps<typeof alertVariants>['variant']>;
