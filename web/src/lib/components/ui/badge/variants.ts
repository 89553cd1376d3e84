import { tv, type VariantProps } from 'tailwind-variants';

export const badgeVariants = tv(
	{
		base: 'inline-flex w-fit shrink-0 items-center justify-center gap-1 overflow-hidden rounded-md border px-2 py-0.5 text-xs font-medium whitespace-nowrap transition-[color,box-shadow] focus-visible:ring-[3px] focus-visible:ring-ring [&>svg]:pointer-events-none [&>svg]:size-3',
		variants: {
			variant: {
				default: 'border-transparent bg-primary text-primary-foreground [a&]:hover:bg-primary-hover',
				secondary: 'border-transparent bg-secondary text-secondary-foreground [a&]:hover:bg-secondary/80',
				destructive: 'border-transparent bg-destructive text-destructive-foreground',
				outline: 'text-foreground [a&]:hover:bg-muted',
				success: 'border-transparent bg-success text-success-foreground',
				warning: 'border-transparent bg-warning text-warning-foreground',
				soft: 'border-transparent bg-primary-soft text-primary-soft-foreground',
				'destructive-soft': 'border-transparent bg-destructive/10 text-destructive',
				muted: 'border-transparent bg-muted text-muted-foreground',
				/** The round counter on an icon button (notifications). */
				count:
					'min-w-5 justify-center rounded-full border-transparent bg-destructive px-1 py-0 text-[0.6875rem] leading-5 text-destructive-foreground tabular-nums'
			}
		},
		defaultVariants: { variant: 'default' }
	},
	{ twMerge: false }
);

export type BadgeVariant = NonNullable<VariantProps<typeof badgeVariants>['variant']>;
