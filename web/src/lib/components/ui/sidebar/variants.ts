import { tv, type VariantProps } from 'tailwind-variants';

export const sidebarMenuButtonVariants = tv(
	{
		base: [
			'peer/menu-button relative flex w-full items-center gap-2 overflow-hidden rounded-md p-2 text-left text-sm ring-sidebar-ring outline-hidden transition-[width,height,padding]',
			'hover:bg-sidebar-accent hover:text-sidebar-accent-foreground focus-visible:ring-2 active:bg-sidebar-accent active:text-sidebar-accent-foreground',
			'disabled:pointer-events-none disabled:opacity-50 aria-disabled:pointer-events-none aria-disabled:opacity-50',
			'data-[active=true]:bg-sidebar-accent data-[active=true]:font-medium data-[active=true]:text-sidebar-accent-foreground',
			'data-[state=open]:hover:bg-sidebar-accent data-[state=open]:hover:text-sidebar-accent-foreground',
			'group-data-[collapsible=icon]:size-8! group-data-[collapsible=icon]:p-2!',
			'[&>span:last-child]:truncate [&>svg]:size-4 [&>svg]:shrink-0'
		],
		variants: {
			size: {
				default: 'h-8 text-sm',
				sm: 'h-7 text-xs',
				lg: 'h-12 text-sm group-data-[collapsible=icon]:p-0!'
			}
		},
		defaultVariants: { size: 'default' }
	},
	{ twMerge: false }
);

export type SidebarMenuButtonSize = NonNullable<VariantProps<typeof sidebarMenuButtonVariants>['size']>;
