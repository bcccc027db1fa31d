import { PageHeader } from "@/features/shell/PageHeader";
import { ThemeToggle } from "@/features/shell/ThemeToggle";
import { UpdateButton } from "@/features/shell/UpdateButton";
import { ProfileMenu } from "@/features/shell/ProfileMenu";
import { askPlatformOnce } from "@/lib/platform";

askPlatformOnce();

export default function ProjectsPage() {
  return (
    <div className="flex h-full flex-col">
      <PageHeader
        className="topbar-glass"
        right={
          <>
            <UpdateButton />
            <ThemeToggle />
            <ProfileMenu />
          </>
        }
      />
      <main className="flex-1" />
    </div>
  );
}
