// The one menu shown at a time (the folder menu, the move menu), placed under its opener.
import { disarmWithin } from "./guards";

let shownMenu: HTMLElement | null = null;
let menuOpener: HTMLElement | null = null;

export function closeMenu(): void {
  if (!shownMenu) return;
  disarmWithin(shownMenu);
  const focusInside = shownMenu.contains(document.activeElement);
  shownMenu.remove();
  shownMenu = null;
  if (focusInside && menuOpener) menuOpener.focus();
  menuOpener = null;
}

export function menuIsShown(): boolean {
  return shownMenu !== null;
}

export function showMenu(menu: HTMLElement, opener: HTMLElement): void {
  const rect = opener.getBoundingClientRect();
  menu.style.position = "fixed";
  menu.style.top = `${rect.bottom + 4}px`;
  menu.style.left = `${rect.left}px`;
  document.body.append(menu);
  shownMenu = menu;
  menuOpener = opener;
  const first = menu.querySelector<HTMLElement>(".menu-item");
  if (first) first.focus();
}

document.addEventListener("click", (e) => {
  if (shownMenu && !(e.target instanceof Node && shownMenu.contains(e.target))) closeMenu();
});
