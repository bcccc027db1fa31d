import { forwardRef, type ButtonHTMLAttributes } from "react";
import { cn } from "@/lib/cn";

export type ButtonVariant =
  | "default"
  | "background"
  | "foreground"
  | "destructive"
  | "destructive-outline"
  | "outline"
  | "secondary"
  | "text"
  | "ghost"
  | "link";
export type ButtonSize = "default" | "sm" | "lg" | "icon" | "text";

const variants: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  background: "bg-background text-foreground hover:bg-accent",
  foreground: "bg-foreground text-background hover:bg-foreground/90",
  destructive: "bg-destructive text-white hover:bg-destructive/90",
  "destructive-outline": "border border-destructive/60 bg-transparent text-destructive hover:bg-destructive/10",
  outline: "border border-border bg-transparent hover:bg-accent",
  secondary: "border border-secondary-border bg-secondary text-secondary-foreground hover:bg-secondary/80",
  text: "bg-transparent hover:opacity-70",
  ghost: "bg-transparent hover:bg-accent hover:text-accent-foreground",
  link: "bg-transparent text-primary underline-offset-4 hover:underline",
};

const sizes: Record<ButtonSize, string> = {
  default: "h-[38px] px-4 text-sm",
  sm: "h-8 px-3 text-xs",
  lg: "h-10 px-5 text-sm",
  icon: "size-7 p-0",
  text: "p-0 text-sm",
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size, className, type = "button", ...props },
  ref,
) {
  const resolvedSize = size ?? (variant === "text" ? "text" : "default");
  return (
    <button
      ref={ref}
      type={type}
      className={cn(
        "inline-flex cursor-pointer items-center justify-center gap-2 whitespace-nowrap rounded-md font-medium transition-colors duration-[120ms] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/40 disabled:pointer-events-none disabled:opacity-50",
        variants[variant],
        variant === "link" ? "p-0" : sizes[resolvedSize],
        variant === "link" && resolvedSize !== "text" ? "h-auto" : "",
        className,
      )}
      {...props}
    />
  );
});
