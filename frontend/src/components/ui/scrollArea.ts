// A scroll area whose scroll bar takes room of its own beside the content. WebKitGTK
// draws overlay scroll bars over the content's right edge, where they cover (and take
// the presses of) whatever sits there, such as a slider's thumb at its maximum; a
// styled scroll bar is laid out beside the content instead, in every engine.
export const SCROLL_AREA =
  "overflow-y-auto [&::-webkit-scrollbar]:w-2.5 [&::-webkit-scrollbar-track]:bg-transparent " +
  "[&::-webkit-scrollbar-thumb]:rounded-full [&::-webkit-scrollbar-thumb]:border-2 [&::-webkit-scrollbar-thumb]:border-solid " +
  "[&::-webkit-scrollbar-thumb]:border-transparent [&::-webkit-scrollbar-thumb]:bg-clip-padding [&::-webkit-scrollbar-thumb]:bg-muted-foreground/40";
