import { ChangeNotifier } from "./ChangeNotifier";
import type { ElementRef } from "./timelineCommands";

export class SelectionManager extends ChangeNotifier {
  private selectedElements: ElementRef[] = [];

  getSelectedElements(): ElementRef[] {
    return this.selectedElements;
  }

  setSelectedElements({ elements }: { elements: ElementRef[] }): void {
    this.selectedElements = [...elements];
    this.notify();
  }

  clearSelection(): void {
    this.selectedElements = [];
    this.notify();
  }
}
