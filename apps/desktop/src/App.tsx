export function App() {
  return <div>Tessary</div>;
}
