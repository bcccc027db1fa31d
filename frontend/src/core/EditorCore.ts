// The one object through which every screen reaches the open project. The
// application builds one (see app/composition); tests build their own.
import { AudioManager } from "./AudioManager";
import { CommandManager } from "./CommandManager";
import { FolderManager } from "./FolderManager";
import { MediaManager } from "./MediaManager";
import { PlaybackManager } from "./PlaybackManager";
import { ProjectManager } from "./ProjectManager";
import { SaveManager } from "./SaveManager";
import { SelectionManager } from "./SelectionManager";
import { SubtitleCueStore } from "./SubtitleCueStore";
import { TimelineManager } from "./TimelineManager";

export class EditorCore {
  readonly command: CommandManager;
  readonly playback: PlaybackManager;
  readonly timeline: TimelineManager;
  readonly subtitle: SubtitleCueStore;
  readonly project: ProjectManager;
  readonly media: MediaManager;
  readonly save: SaveManager;
  readonly audio: AudioManager;
  readonly selection: SelectionManager;
  readonly folder: FolderManager;

  constructor() {
    this.command = new CommandManager();
    this.playback = new PlaybackManager(this);
    this.timeline = new TimelineManager(this);
    this.subtitle = new SubtitleCueStore();
    this.project = new ProjectManager(this);
    this.media = new MediaManager(this);
    this.save = new SaveManager(this, 800);
    this.audio = new AudioManager(this);
    this.selection = new SelectionManager();
    this.folder = new FolderManager();
    this.save.start();
  }

  resetForUserChange(): void {
    this.project.resetForUserChange();
    this.folder.resetForUserChange();
    this.command.clear();
  }
}
