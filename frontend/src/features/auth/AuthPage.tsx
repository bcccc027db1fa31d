import { useEffect, useLayoutEffect, useState } from "react";
import { Navigate } from "react-router";
import { useForm } from "react-hook-form";
import { zodResolver } from "@hookform/resolvers/zod";
import { z } from "zod";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Checkbox } from "@/components/ui/checkbox";
import { PageHeader } from "@/features/shell/PageHeader";
import { ThemeToggle } from "@/features/shell/ThemeToggle";
import { useTheme } from "@/features/shell/theme";
import { useAuth } from "./useAuth";
import { readLastEmail, readRememberSession, writeRememberSession } from "./authStorage";
import { missingServiceSettings, missingServicesMessage } from "@/remote/config";
import { pressAgain, readStaticSignIn, removeStaticSignIn, type StaticSignIn } from "./staticSignIn";

type View = "sign-in" | "sign-up" | "reset";

const CARD_TEXT: Record<View, { title: string; description: string }> = {
  "sign-in": { title: "Welcome back", description: "Sign in to continue to your projects" },
  "sign-up": { title: "Create your account", description: "Get started with Tessaline in seconds" },
  reset: { title: "Reset your password", description: "Enter your email and we'll send you a reset link" },
};

const email = z.string().trim().email("Please enter a valid email");

const signInSchema = z.object({
  email,
  password: z.string().min(1, "Password is required"),
});

const signUpSchema = z
  .object({
    name: z.string().trim().min(1, "Name is required"),
    email,
    password: z.string().min(8, "Password must be at least 8 characters"),
    confirmPassword: z.string().min(1, "Please confirm your password"),
  })
  .refine((v) => v.confirmPassword === "" || v.password === v.confirmPassword, {
    message: "Passwords don't match",
    path: ["confirmPassword"],
  });

const resetSchema = z.object({ email });

function FieldError({ message, id }: { message?: string | undefined; id: string }) {
  if (!message) return null;
  return (
    <p id={id} className="text-xs text-destructive">
      {message}
    </p>
  );
}

function ErrorBox({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <div role="alert" className="rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
      {error}
    </div>
  );
}

/** Sets a field's value as typing does, so the form's own state hears of it. */
function typeInto(input: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

/** Shown above every view of a build made without its remote services' settings. */
function MissingServicesNotice() {
  const missing = missingServiceSettings();
  if (missing.length === 0) return null;
  return (
    <div
      role="alert"
      data-testid="missing-services"
      className="mb-4 rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive"
    >
      {missingServicesMessage(missing)}
    </div>
  );
}

function GoogleIcon() {
  return (
    <svg viewBox="0 0 24 24" className="size-4" aria-hidden="true">
      <path fill="#4285F4" d="M22.56 12.25c0-.78-.07-1.53-.2-2.25H12v4.26h5.92a5.06 5.06 0 0 1-2.2 3.32v2.77h3.56c2.08-1.92 3.28-4.74 3.28-8.1z" />
      <path fill="#34A853" d="M12 23c2.97 0 5.46-.98 7.28-2.66l-3.56-2.77c-.98.66-2.23 1.06-3.72 1.06-2.86 0-5.29-1.93-6.16-4.53H2.18v2.84A11 11 0 0 0 12 23z" />
      <path fill="#FBBC05" d="M5.84 14.1a6.6 6.6 0 0 1 0-4.2V7.06H2.18a11 11 0 0 0 0 9.88l3.66-2.84z" />
      <path fill="#EA4335" d="M12 5.38c1.62 0 3.06.56 4.21 1.64l3.15-3.15A10.56 10.56 0 0 0 12 1 11 11 0 0 0 2.18 7.06l3.66 2.84C6.71 7.31 9.14 5.38 12 5.38z" />
    </svg>
  );
}

function Divider({ text }: { text: string }) {
  return (
    <div className="flex items-center gap-3 text-xs text-muted-foreground">
      <div className="h-px flex-1 bg-border" />
      <span>{text}</span>
      <div className="h-px flex-1 bg-border" />
    </div>
  );
}

function SignInView({ onView, boot }: { onView: (v: View) => void; boot: StaticSignIn | null }) {
  const { signIn, signInWithGoogle, isLoading } = useAuth();
  const [error, setError] = useState<string | null>(null);
  const [remember, setRemember] = useState(() => (boot ? boot.remember : readRememberSession()));
  const form = useForm<z.infer<typeof signInSchema>>({
    resolver: zodResolver(signInSchema),
    defaultValues: { email: boot ? boot.email : readLastEmail(), password: boot?.password ?? "" },
  });
  const errors = form.formState.errors;

  const onGoogle = async () => {
    setError(null);
    writeRememberSession(remember);
    const result = await signInWithGoogle();
    if (result.error) setError(result.error);
  };
  const onSubmit = form.handleSubmit(async (values) => {
    setError(null);
    writeRememberSession(remember);
    const result = await signIn(values.email.trim(), values.password);
    if (result.error) setError(result.error);
  });

  return (
    <div className="flex flex-col gap-4">
      <Button variant="outline" className="w-full" disabled={isLoading} onClick={() => void onGoogle()}>
        <GoogleIcon />
        Continue with Google
      </Button>
      <Divider text="Or continue with email" />
      <form className="flex flex-col gap-4" onSubmit={(e) => void onSubmit(e)} noValidate>
        <div className="flex flex-col gap-2">
          <Label htmlFor="signin-email">Email</Label>
          <Input
            id="signin-email"
            type="email"
            autoComplete="email"
            placeholder="you@example.com"
            disabled={isLoading}
            aria-invalid={errors.email ? true : undefined}
            aria-describedby={errors.email ? "signin-email-error" : undefined}
            {...form.register("email")}
          />
          <FieldError id="signin-email-error" message={errors.email?.message} />
        </div>
        <div className="flex flex-col gap-2">
          <div className="flex items-center justify-between">
            <Label htmlFor="signin-password">Password</Label>
            <Button variant="link" size="text" className="text-xs" onClick={() => onView("reset")}>
              Forgot password?
            </Button>
          </div>
          <Input
            id="signin-password"
            type="password"
            autoComplete="current-password"
            placeholder="Enter your password"
            revealable
            disabled={isLoading}
            aria-invalid={errors.password ? true : undefined}
            aria-describedby={errors.password ? "signin-password-error" : undefined}
            {...form.register("password")}
          />
          <FieldError id="signin-password-error" message={errors.password?.message} />
        </div>
        <div className="flex items-center gap-2">
          <Checkbox
            id="signin-remember"
            checked={remember}
            disabled={isLoading}
            onCheckedChange={(v) => setRemember(v === true)}
          />
          <Label htmlFor="signin-remember" className="font-normal">
            Remember me
          </Label>
        </div>
        <ErrorBox error={error} />
        <Button type="submit" className="w-full" disabled={isLoading}>
          {isLoading ? "Signing in..." : "Sign in"}
        </Button>
      </form>
      <p className="text-center text-sm text-muted-foreground">
        Don't have an account?{" "}
        <Button variant="link" size="text" onClick={() => onView("sign-up")}>
          Sign up
        </Button>
      </p>
    </div>
  );
}

function CheckInbox({ children, onBack }: { children: React.ReactNode; onBack: () => void }) {
  return (
    <div className="flex flex-col gap-4 text-center">
      <h2 className="text-lg font-semibold">Check your inbox</h2>
      <p className="text-sm text-muted-foreground">{children}</p>
      <Button variant="outline" className="w-full" onClick={onBack}>
        Back to sign in
      </Button>
    </div>
  );
}

function SignUpView({ onView }: { onView: (v: View) => void }) {
  const { signUp, signInWithGoogle, isLoading } = useAuth();
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const form = useForm<z.infer<typeof signUpSchema>>({
    resolver: zodResolver(signUpSchema),
    defaultValues: { name: "", email: "", password: "", confirmPassword: "" },
  });
  const errors = form.formState.errors;

  if (done) {
    return (
      <CheckInbox onBack={() => onView("sign-in")}>
        We sent a confirmation link to verify your email and finish sign up.
      </CheckInbox>
    );
  }

  const onGoogle = async () => {
    setError(null);
    const result = await signInWithGoogle();
    if (result.error) setError(result.error);
  };
  const onSubmit = form.handleSubmit(async (v) => {
    setError(null);
    const result = await signUp(v.email.trim(), v.password, v.name.trim());
    if (result.error) setError(result.error);
    else setDone(true);
  });

  const field = (
    name: "name" | "email" | "password" | "confirmPassword",
    label: string,
    props: React.ComponentProps<typeof Input>,
  ) => (
    <div className="flex flex-col gap-2">
      <Label htmlFor={`signup-${name}`}>{label}</Label>
      <Input
        id={`signup-${name}`}
        disabled={isLoading}
        aria-invalid={errors[name] ? true : undefined}
        aria-describedby={errors[name] ? `signup-${name}-error` : undefined}
        {...props}
        {...form.register(name)}
      />
      <FieldError id={`signup-${name}-error`} message={errors[name]?.message} />
    </div>
  );

  return (
    <div className="flex flex-col gap-4">
      <Button variant="outline" className="w-full" disabled={isLoading} onClick={() => void onGoogle()}>
        <GoogleIcon />
        Continue with Google
      </Button>
      <Divider text="Or sign up with email" />
      <form className="flex flex-col gap-4" onSubmit={(e) => void onSubmit(e)} noValidate>
        {field("name", "Name", { placeholder: "Your name", autoComplete: "name" })}
        {field("email", "Email", { type: "email", placeholder: "you@example.com", autoComplete: "email" })}
        {field("password", "Password", {
          type: "password",
          placeholder: "At least 8 characters",
          autoComplete: "new-password",
          revealable: true,
        })}
        {field("confirmPassword", "Confirm password", {
          type: "password",
          placeholder: "Confirm your password",
          autoComplete: "new-password",
          revealable: true,
        })}
        <ErrorBox error={error} />
        <Button type="submit" className="w-full" disabled={isLoading}>
          {isLoading ? "Creating account..." : "Create account"}
        </Button>
      </form>
      <p className="text-center text-sm text-muted-foreground">
        Already have an account?{" "}
        <Button variant="link" size="text" onClick={() => onView("sign-in")}>
          Sign in
        </Button>
      </p>
    </div>
  );
}

function ResetView({ onView }: { onView: (v: View) => void }) {
  const { resetPassword } = useAuth();
  const [error, setError] = useState<string | null>(null);
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const form = useForm<z.infer<typeof resetSchema>>({
    resolver: zodResolver(resetSchema),
    defaultValues: { email: readLastEmail() },
  });
  const errors = form.formState.errors;

  if (sentTo !== null) {
    return (
      <CheckInbox onBack={() => onView("sign-in")}>
        If an account exists for <strong className="text-foreground">{sentTo}</strong>, we've sent a link to reset your
        password.
      </CheckInbox>
    );
  }

  const onSubmit = form.handleSubmit(async (v) => {
    setError(null);
    setSending(true);
    try {
      const address = v.email.trim();
      const result = await resetPassword(address);
      if (result.error) setError(result.error);
      else setSentTo(address);
    } finally {
      setSending(false);
    }
  });

  return (
    <div className="flex flex-col gap-4">
      <form className="flex flex-col gap-4" onSubmit={(e) => void onSubmit(e)} noValidate>
        <div className="flex flex-col gap-2">
          <Label htmlFor="reset-email">Email</Label>
          <Input
            id="reset-email"
            type="email"
            autoComplete="email"
            placeholder="you@example.com"
            disabled={sending}
            aria-invalid={errors.email ? true : undefined}
            aria-describedby={errors.email ? "reset-email-error" : undefined}
            {...form.register("email")}
          />
          <FieldError id="reset-email-error" message={errors.email?.message} />
        </div>
        <ErrorBox error={error} />
        <Button type="submit" className="w-full" disabled={sending}>
          {sending ? "Sending..." : "Send reset link"}
        </Button>
      </form>
      <Button variant="ghost" className="w-full" onClick={() => onView("sign-in")}>
        Back to sign in
      </Button>
    </div>
  );
}

export default function AuthPage() {
  const { isAuthenticated } = useAuth();
  const { resolvedTheme } = useTheme();
  const [view, setView] = useState<View>("sign-in");
  const text = CARD_TEXT[view];
  // The static form of index.html, read before this page's first commit replaces it.
  const [boot] = useState(readStaticSignIn);
  // A button of the static form pressed before this page took it over: pressed again
  // here once the account is no longer loading (the buttons are disabled until then).
  const { isLoading } = useAuth();
  const [pressed, setPressed] = useState(() => boot?.pressed ?? null);
  useEffect(() => {
    if (!pressed || isLoading) return;
    setPressed(null);
    pressAgain(pressed, document.querySelector("main") ?? document);
  }, [pressed, isLoading]);
  useLayoutEffect(() => {
    // Read again at the commit: typing may have gone on while this page rendered.
    const latest = readStaticSignIn() ?? boot;
    removeStaticSignIn();
    if (!latest) return;
    for (const [id, value] of [["signin-email", latest.email], ["signin-password", latest.password]] as const) {
      const input = document.getElementById(id);
      if (input instanceof HTMLInputElement && input.value !== value) typeInto(input, value);
    }
    if (latest.pressed) setPressed(latest.pressed);
    const focused = latest.focused;
    const field = focused ? document.getElementById(focused.id) : null;
    if (field instanceof HTMLInputElement) {
      field.focus();
      if (focused!.start !== null && focused!.end !== null) field.setSelectionRange(focused!.start, focused!.end);
    }
  }, [boot]);

  useEffect(() => {
    document.title = "Tessaline Desktop";
  }, []);

  if (isAuthenticated) return <Navigate to="/projects" replace />;

  return (
    <div className="relative flex h-full flex-col overflow-hidden bg-background">
      <PageHeader className="relative z-10" right={<ThemeToggle />} />
      <div aria-hidden="true" className="pointer-events-none absolute inset-0">
        {/* Soft circles as radial gradients: a blur filter over them is the costliest
            thing on this page when it paints on the processor. */}
        <div className="absolute -left-40 top-[calc(25%-4rem)] size-[32rem] bg-[radial-gradient(closest-side,rgba(var(--accent-rgb),0.2)_50%,transparent)]" />
        <div className="absolute -right-40 -bottom-6 size-[32rem] bg-[radial-gradient(closest-side,rgba(var(--accent-rgb),0.15)_50%,transparent)]" />
      </div>
      <main className="relative z-10 flex flex-1 flex-col items-center justify-center overflow-y-auto px-4 pb-12">
        <div className="flex w-full max-w-sm flex-col items-center gap-6">
          <div className="flex flex-col items-center gap-2">
            <img
              src={
                resolvedTheme === "dark"
                  ? "/logos/tessaline/TessaLine_white.png"
                  : "/logos/tessaline/TessaLine_black.png"
              }
              alt="Tessaline"
              className="h-11 w-auto"
              draggable={false}
            />
            <p className="text-sm text-muted-foreground">Privacy-first subtitle platform</p>
          </div>
          <section className="w-full rounded-xl border border-border bg-card p-6 text-card-foreground shadow-sm">
            <div className="mb-5 flex flex-col gap-1 text-center">
              <h1 className="text-xl font-semibold">{text.title}</h1>
              <p className="text-sm text-muted-foreground">{text.description}</p>
            </div>
            <MissingServicesNotice />
            {view === "sign-in" && <SignInView onView={setView} boot={boot} />}
            {view === "sign-up" && <SignUpView onView={setView} />}
            {view === "reset" && <ResetView onView={setView} />}
          </section>
        </div>
      </main>
    </div>
  );
}
