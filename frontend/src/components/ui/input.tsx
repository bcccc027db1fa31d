import { forwardRef, useImperativeHandle, useRef, useState, type InputHTMLAttributes } from "react";
import { Eye, EyeOff, X } from "lucide-react";
import { cn } from "@/lib/cn";

export interface InputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "size"> {
  variant?: "default" | "destructive";
  inputSize?: "default" | "sm" | "lg";
  /** Shows a "Clear input" button while focused and not empty. */
  clearable?: boolean;
  /** For type="password": a button that shows or hides the text. */
  revealable?: boolean;
  onClear?: () => void;
}

const heights = { default: "h-9", sm: "h-8", lg: "h-10" } as const;
const BUTTON_WIDTH_PX = 28;

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { variant = "default", inputSize = "default", clearable, revealable, onClear, className, type, style, onFocus, onBlur, onInput, ...props },
  ref,
) {
  const inner = useRef<HTMLInputElement>(null);
  useImperativeHandle(ref, () => inner.current as HTMLInputElement);
  const [focused, setFocused] = useState(false);
  const [revealed, setRevealed] = useState(false);
  const [typed, setTyped] = useState(false);
  const hasValue = props.value !== undefined ? String(props.value) !== "" : typed;
  const showClear = Boolean(clearable && focused && hasValue && !props.disabled);
  const showReveal = Boolean(revealable && type === "password");
  const buttons = (showClear ? 1 : 0) + (showReveal ? 1 : 0);

  const clear = () => {
    const el = inner.current;
    if (el) {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
      setter?.call(el, "");
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.focus();
    }
    onClear?.();
  };

  return (
    <div className="relative w-full">
      <input
        ref={inner}
        type={showReveal && revealed ? "text" : type}
        className={cn(
          "w-full rounded-md border bg-card px-3 text-sm text-foreground outline-none transition-colors duration-[120ms] placeholder:text-muted-foreground focus:border-primary focus:ring-2 focus:ring-primary/15 disabled:cursor-not-allowed disabled:opacity-50 aria-[invalid=true]:border-destructive",
          variant === "destructive" ? "border-destructive text-destructive" : "border-input",
          heights[inputSize],
          className,
        )}
        style={{ ...style, paddingRight: buttons ? 12 + buttons * BUTTON_WIDTH_PX : undefined }}
        onFocus={(e) => {
          setFocused(true);
          setTyped(e.currentTarget.value !== "");
          onFocus?.(e);
        }}
        onBlur={(e) => {
          setFocused(false);
          onBlur?.(e);
        }}
        onInput={(e) => {
          setTyped(e.currentTarget.value !== "");
          onInput?.(e);
        }}
        {...props}
      />
      <div className="absolute inset-y-0 right-1 flex items-center">
        {showClear && (
          <button
            type="button"
            aria-label="Clear input"
            className="flex size-7 items-center justify-center rounded text-muted-foreground hover:text-foreground"
            onMouseDown={(e) => e.preventDefault()}
            onClick={clear}
          >
            <X className="size-3.5" />
          </button>
        )}
        {showReveal && (
          <button
            type="button"
            aria-label={revealed ? "Hide password" : "Show password"}
            className="flex size-7 items-center justify-center rounded text-muted-foreground hover:text-foreground disabled:opacity-50"
            disabled={props.disabled}
            onClick={() => setRevealed((r) => !r)}
          >
            {revealed ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
          </button>
        )}
      </div>
    </div>
  );
});
