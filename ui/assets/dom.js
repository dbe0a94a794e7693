// A small element builder with an in-place update, so that redrawing after every change keeps
// the elements (and with them focus, caret and typed text) that stay on screen.
// Texts always become text nodes: nothing here ever parses a string as markup.

const SVG_NS = "http://www.w3.org/2000/svg";

export function h(tag, props, ...children) {
  return { tag, props: props ?? {}, children: flatten(children) };
}

function flatten(children) {
  const out = [];
  for (const child of children) {
    if (child == null || child === false || child === true) continue;
    if (Array.isArray(child)) out.push(...flatten(child));
    else if (typeof child === "object") out.push(child);
    else out.push({ text: String(child) });
  }
  return out;
}

function create(node, inSvg) {
  if (node.text !== undefined) return document.createTextNode(node.text);
  const svg = inSvg || node.tag === "svg";
  const element = svg ? document.createElementNS(SVG_NS, node.tag) : document.createElement(node.tag);
  element.__props = {};
  setProps(element, node.props, svg);
  patchChildren(element, node.children, svg && node.tag !== "foreignObject");
  return element;
}

function setProps(element, props, svg) {
  const old = element.__props;
  for (const name of Object.keys(old)) {
    if (!(name in props)) setProp(element, name, undefined, old[name], svg);
  }
  for (const [name, value] of Object.entries(props)) {
    if (old[name] !== value || name === "value" || name === "checked") setProp(element, name, value, old[name], svg);
  }
  element.__props = { ...props };
}

function setProp(element, name, value, oldValue, svg) {
  if (name === "key") {
    element.__key = value;
  } else if (name.startsWith("on")) {
    const type = name.slice(2).toLowerCase();
    if (oldValue) element.removeEventListener(type, oldValue);
    if (value) element.addEventListener(type, value);
  } else if (name === "value" && !svg) {
    if (element.value !== (value ?? "")) element.value = value ?? "";
  } else if (name === "class") {
    if (value == null || value === false) element.removeAttribute("class");
    else element.setAttribute("class", value);
  } else if (value == null || value === false) {
    element.removeAttribute(name);
    if (name === "disabled" && !svg) element.disabled = false;
  } else {
    element.setAttribute(name, value === true ? "" : String(value));
  }
}

function sameKind(domNode, vnode) {
  if (vnode.text !== undefined) return domNode.nodeType === Node.TEXT_NODE;
  if (domNode.nodeType !== Node.ELEMENT_NODE) return false;
  return domNode.localName === vnode.tag && domNode.__key === vnode.props.key;
}

function patchChildren(parent, children, inSvg) {
  const old = Array.from(parent.childNodes);
  const keyed = new Map();
  for (const node of old) if (node.__key !== undefined) keyed.set(node.__key, node);
  const used = new Set();
  let cursor = 0;
  const targets = children.map((vnode) => {
    let match = null;
    if (vnode.props?.key !== undefined) {
      const candidate = keyed.get(vnode.props.key);
      if (candidate && !used.has(candidate) && sameKind(candidate, vnode)) match = candidate;
    } else {
      while (cursor < old.length && (used.has(old[cursor]) || old[cursor].__key !== undefined)) cursor++;
      if (cursor < old.length && sameKind(old[cursor], vnode)) match = old[cursor++];
    }
    if (match) {
      used.add(match);
      update(match, vnode, inSvg);
      return match;
    }
    return create(vnode, inSvg);
  });
  for (const node of old) if (!used.has(node)) node.remove();
  targets.forEach((node, index) => {
    if (parent.childNodes[index] !== node) parent.insertBefore(node, parent.childNodes[index] ?? null);
  });
}

function update(domNode, vnode, inSvg) {
  if (vnode.text !== undefined) {
    if (domNode.data !== vnode.text) domNode.data = vnode.text;
    return;
  }
  const svg = inSvg || vnode.tag === "svg";
  setProps(domNode, vnode.props, svg);
  patchChildren(domNode, vnode.children, svg && vnode.tag !== "foreignObject");
}

// Draws `vnode` as the only content of `container`, reusing what is there.
export function render(container, vnode) {
  patchChildren(container, vnode == null ? [] : [vnode], false);
}
