// The one object through which every screen reaches the open project. The
// application builds one (see app/composition); tests build their own.
import { AudioManager } from "./AudioManager";
import { CommandManager } from "./CommandManager";
import { FolderManager } from "./FolderManager";
import { MediaManager } from "./MediaManager";
import { PlaybackManager } from "./PlaybackManager";
import { ProjectLibrary } from "./ProjectLibrary";
import { ProjectManager } from "./ProjectManager";
import { ProjectNotices } from "./projectNotices";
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
  readonly library: ProjectLibrary;
  /** What the open project and the library report to the user; the application shows it. */
  readonly notices: ProjectNotices;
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
    this.notices = new ProjectNotices();
    this.project = new ProjectManager(this);
    this.library = new ProjectLibrary(this);
    this.media = new MediaManager(this);
    this.save = new SaveManager(this, 800);
    this.audio = new AudioManager(this);
    this.selection = new SelectionManager();
    this.folder = new FolderManager();
    this.save.start();
  }

  resetForUserChange(): void {
    this.library.resetForUserChange();
    this.project.resetForUserChange();
    this.folder.resetForUserChange();
    this.command.clear();
  }
}
