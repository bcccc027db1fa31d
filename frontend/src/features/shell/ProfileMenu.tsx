import { DropdownMenu } from "radix-ui";
import { LogOut } from "lucide-react";
import { useAuth } from "@/features/auth/useAuth";
import { getInitials } from "@/features/auth/initials";
import { cn } from "@/lib/cn";

export function ProfileMenu({ size = "default" }: { size?: "default" | "sm" }) {
  const { user, profile, signOut } = useAuth();
  const email = user?.email ?? "";
  const name = profile?.display_name?.trim() || email;
  const avatar = profile?.avatar_url || null;
  const px = size === "sm" ? 28 : 32;

  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          aria-label="Open profile menu"
          className="flex shrink-0 cursor-pointer items-center justify-center overflow-hidden rounded-full bg-gradient-to-br from-blue-500 to-green-500 text-[11px] font-semibold text-white focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/40"
          style={{ width: px, height: px }}
        >
          {avatar ? (
            <img src={avatar} alt="" className="size-full object-cover" draggable={false} />
          ) : (
            <span data-testid="profile-initials">{getInitials(name)}</span>
          )}
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          sideOffset={6}
          className="z-50 min-w-56 rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
        >
          <div className="px-2 py-1.5">
            <div className="truncate text-sm font-medium">{name}</div>
            {email && email !== name && <div className="truncate text-xs text-muted-foreground">{email}</div>}
          </div>
          <DropdownMenu.Separator className="my-1 h-px bg-border" />
          <DropdownMenu.Item
            className={cn(
              "flex cursor-pointer select-none items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-popover-hover",
            )}
            onSelect={() => {
              void signOut();
            }}
          >
            <LogOut className="size-4" />
            Sign out
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
