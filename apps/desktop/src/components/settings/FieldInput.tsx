import { useId } from "react";
import type { TemplateField } from "../../lib/adapterTemplates";

interface Props {
  field: TemplateField;
  value: string;
  onChange: (value: string) => void;
}

/** One form field of an adapter template. */
export function FieldInput({ field, value, onChange }: Props) {
  const id = useId();
  return (
    <div className="field-input">
      <label htmlFor={id} className="field-input-label">
        {field.label}
        {field.required && <span className="field-input-required"> *</span>}
      </label>
      {field.type === "select" && field.options ? (
        <select id={id} className="settings-input" value={value} onChange={(e) => onChange(e.target.value)}>
          {field.options.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      ) : (
        <input
          id={id}
          className="settings-input"
          type={field.type === "password" ? "password" : "text"}
          value={value}
          placeholder={field.placeholder}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
      {field.help && <div className="field-input-help">{field.help}</div>}
    </div>
  );
}
