// The widget kit: headless primitives the screens compose. Dialog, popover,
// tooltip, select, menus, collapsible, calendar and the command list come from
// the kit library; the toast notifier from the toast library.
export {
  Dialog,
  Popover,
  Tooltip,
  Select,
  DropdownMenu,
  ContextMenu,
  Menubar,
  Collapsible,
  Calendar,
  Command
} from 'bits-ui';
export { default as Toaster } from './Toaster.svelte';
